// The project view's screen geometry and the line fitting its screens share.
#include "internal/views/project/layout.h"

#include <algorithm>

#include "tui/ansi.h"
#include "tui/style.h"

namespace workbench::views::project {

namespace {

constexpr std::string_view kEllipsis = "…";

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// utf8Boundary: the largest n <= pos that does not split a UTF-8 sequence.
size_t utf8Boundary(std::string_view s, size_t pos) {
  while (pos > 0 && pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

}  // namespace

listLayout computeListLayout(int64_t w, int64_t b, int64_t chrome) {
  listLayout l;
  l.sidebar = std::clamp<int64_t>((w - 2) / 3, 26, 38);
  l.content = w - l.sidebar - 6;
  if (l.content < 32) {
    l.content = 32;
    l.sidebar = w - 38;
  }
  l.contentRows = std::max<int64_t>(b - chrome, 1);
  l.contentInnerWidth = std::max<int64_t>(l.content - 4, 24);
  return l;
}

frameLayout computeFrameLayout(int64_t h, const frameBlocks& blocks) {
  // Each body box adds its two border lines to the body's inner height.
  auto bodyFor = [&](int64_t header, int64_t dashboard) {
    return h - header - dashboard - blocks.help - 2;
  };
  if (const int64_t b = bodyFor(blocks.header, blocks.dashboard); b >= kFullBodyHeight) {
    return {false, false, b};
  }
  if (const int64_t b = bodyFor(blocks.header, blocks.compactDashboard); b >= kFullBodyHeight) {
    return {false, true, b};
  }
  return {true, true, std::max<int64_t>(bodyFor(blocks.compactHeader, blocks.compactDashboard), 1)};
}

std::string clipFrame(std::string_view frame, int64_t width, int64_t height) {
  std::vector<std::string_view> lines = tui::SplitLines(frame);
  size_t first = 0;
  if (height > 0 && lines.size() > static_cast<size_t>(height)) {
    first = lines.size() - static_cast<size_t>(height);
  }
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    if (width > 0 && tui::Width(lines[i]) > width) {
      out += tui::TruncateLine(lines[i], static_cast<int>(width));
    } else {
      out += lines[i];
    }
  }
  return out;
}

std::string fitLine(std::string_view line, int64_t width) {
  if (width <= 0) return "";
  std::string one(line);
  // Outside text keeps its line breaks and tabs; here they would start
  // another line or jump columns.
  std::replace_if(
      one.begin(), one.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  if (tui::Width(one) <= width) return one;
  return tui::TruncateLine(one, static_cast<int>(width - 1)) + std::string(kEllipsis);
}

std::string fitLabelAndName(std::string_view label, std::string_view name, int64_t width) {
  return fitLine(std::string(label) + " " + std::string(name), width);
}

std::vector<std::string> wrapCapped(std::string_view text, int64_t width, int64_t maxLines) {
  width = std::max<int64_t>(width, 1);
  maxLines = std::max<int64_t>(maxLines, 1);
  // Every shown line holds more than half the width on average (a word that
  // did not fit starts the next line), so this many bytes always fill the
  // lines shown and one more.
  const size_t budget = static_cast<size_t>((maxLines + 1) * (width + 1) * 8);
  std::string collapsed;
  bool pendingBlank = false;
  bool cut = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (collapsed.size() >= budget) {
      cut = true;
      break;
    }
    if (isBlank(text[i])) {
      pendingBlank = !collapsed.empty();
      continue;
    }
    if (pendingBlank) collapsed += ' ';
    pendingBlank = false;
    collapsed += text[i];
  }
  if (cut) collapsed.resize(utf8Boundary(collapsed, collapsed.size()));
  if (collapsed.empty()) return {};

  const std::string wrapped = tui::Wrap(collapsed, static_cast<int>(width));
  std::vector<std::string> lines;
  for (std::string_view l : tui::SplitLines(wrapped)) lines.emplace_back(l);
  if (lines.size() <= static_cast<size_t>(maxLines) && !cut) return lines;
  // The last line shown takes all that is left, cut where the width ends,
  // rather than the one wrapped line that would leave its end empty.
  lines.resize(std::min(lines.size(), static_cast<size_t>(maxLines)));
  size_t pos = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (const size_t at = collapsed.find(lines[i], pos); at != std::string::npos) {
      pos = at + lines[i].size();
    }
  }
  std::string_view rest = std::string_view(collapsed).substr(pos);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::string& last = lines.back();
  last = tui::TruncateLine(rest, static_cast<int>(width - 1));
  if (!cut && tui::Width(rest) <= width) {
    last = std::string(rest);
  } else {
    last += kEllipsis;
  }
  return lines;
}

std::string clipLines(std::string_view text, int64_t maxLines) {
  if (maxLines <= 0) return "";
  size_t pos = 0;
  for (int64_t n = 0; n < maxLines; ++n) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return std::string(text);
    if (n + 1 == maxLines) return std::string(text.substr(0, nl));
    pos = nl + 1;
  }
  return std::string(text);
}

}  // namespace workbench::views::project
