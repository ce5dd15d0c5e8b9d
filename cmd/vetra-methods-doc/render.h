// Renders the help document of vetra.help as the Markdown reference of the
// methods, docs/METHODS.md.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vetra::methodsdoc {

// The Markdown page for a help document (the JSON that vetra.help answers
// with). The version and backend URL of the document are left out, so the
// page depends on the catalogue alone. Fails with "methods doc: ..." when the
// document lacks a member or a member has the wrong form.
base::Result<std::string> Render(std::string_view helpJSON);

// Text for one cell of a Markdown table or one line of prose: the
// characters that Markdown would read as markup are escaped.
std::string escapeMarkdown(std::string_view text);

}  // namespace vetra::methodsdoc
