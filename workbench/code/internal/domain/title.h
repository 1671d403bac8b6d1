// Pure text operations on project titles.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace workbench::domain {

// ValidateTitle: fails with "title cannot be empty" when the title is blank
// (Unicode white space, the no-break space included), and with "title cannot
// exceed 255 characters" when the whole title, surrounding blanks included,
// has more than 255 code points (an invalid byte counts as one).
base::Status ValidateTitle(std::string_view title);

// NormalizeProjectFilename: the package directory name (without extension) a
// title maps to; never empty.
//   each of < > : " / \ | ? *   ->  "_"  (one per character)
//   each run of space, tab, LF, CR, FF  ->  "_"
//   leading and trailing "_" removed; nothing left gives "project"
// Every other character, case and non-ASCII letters included, stays. Vertical
// tab and the no-break space are not white space here.
//   NormalizeProjectFilename("My: Film/Act 2") == "My__Film_Act_2"
std::string NormalizeProjectFilename(std::string_view title);

}  // namespace workbench::domain
