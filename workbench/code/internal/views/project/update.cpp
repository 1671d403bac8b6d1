// The view's update loop: the pipeline flags and the boot rule.
#include <utility>

#include "internal/views/project/commands.h"
#include "internal/views/project/model.h"
#include "internal/views/project/vesk_stream.h"
#include "internal/views/project/watcher.h"

namespace workbench::views::project {

Model::~Model() {
  stopVESKEventStream();
  stopProjectWatcher();
}

void Model::refreshPipelineStatus() {
  parsedComplete = isParsedProject(project.Path);
  ingestedComplete = hasIngestedDB(project.Path);
  rebuildSceneAnalysisIndex();
  syncSceneProcessStates();
  syncCharacterProcessStates();
  syncLocationProcessStates();
}

void Model::updateBootLoading() {
  if (!bootLoading) return;
  if (summaryLoading || scenesLoading || charactersLoading || locationsLoading) return;
  if (graphSummaryLoading && ingestedComplete) return;
  if (!analysisIndexReady) return;
  bootLoading = false;
}

void Model::clearGraphSummary() {
  graphSummaryLoading = false;
  graphSummaryErr.reset();
  graphSummary.reset();
}

}  // namespace workbench::views::project
