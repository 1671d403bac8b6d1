// Drawing frames on the terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tui {

// Renderer: turns successive views into the bytes that update the screen.
// It keeps the last frame and redraws only the lines that changed; a frame
// equal to the last one writes nothing. A frame never covers more than the
// terminal: its first `height` lines are kept and the rest cut, every line is
// cut to `width` columns. After Resize the next frame is painted in full.
// Not thread-safe: the program's thread owns it.
class Renderer {
 public:
  // Frame: the bytes that show `view` on a terminal of the current size
  // (empty when nothing changed). Lines are addressed absolutely, so no
  // write ever scrolls the screen.
  std::string Frame(std::string_view view);
  // Resize: the terminal's new size; forgets the screen's contents.
  void Resize(int width, int height);
  // Repaint: forget the screen's contents (after something else drew on it).
  void Repaint();

  int Width() const { return width_; }
  int Height() const { return height_; }

 private:
  int width_ = 0;
  int height_ = 0;
  bool full_ = true;
  std::vector<std::string> last_;
};

}  // namespace tui
