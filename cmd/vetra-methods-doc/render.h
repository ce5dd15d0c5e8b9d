// Renders the help document of vetra.help as the Markdown reference of the
// methods, docs/METHODS.md.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "cmd/vetra-methods-doc/examples.h"
#include "internal/base/error.h"

namespace vetra::methodsdoc {

// The Markdown page for a help document (the JSON that vetra.help answers
// with), with the example exchange of each method that examples holds. The
// version and backend URL of the document are left out, so the page depends
// on the catalogue and the examples alone. The rate card is listed in the
// order of the numbers its items begin with. Fails with "methods doc: ..."
// when the document lacks a member or a member has the wrong form.
base::Result<std::string> Render(std::string_view helpJSON, const std::map<std::string, Example>& examples = {});

// Text for one cell of a Markdown table or one line of prose: the
// characters that Markdown would read as markup are escaped.
std::string escapeMarkdown(std::string_view text);

}  // namespace vetra::methodsdoc
