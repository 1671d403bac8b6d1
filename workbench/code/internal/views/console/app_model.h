// What the activity console needs of the application model.
#pragma once

#include <string>
#include <vector>

namespace workbench::views::console {

class AppModel {
 public:
  virtual ~AppModel() = default;
  // GetActivityHistory: a copy of the activity log's lines, oldest first.
  virtual std::vector<std::string> GetActivityHistory() const = 0;
  // ClearActivityHistory: empties the activity log, then logs that it did.
  virtual void ClearActivityHistory() = 0;
};

}  // namespace workbench::views::console
