/*
 * Turns the help document's JSON into one Markdown page: tables of planes, durations and prices,
 * an index of methods, then an entry for each method with its example if one was recorded. Small
 * readers check the kind of each value they fetch, and the appending functions add to one shared
 * string. The first value that is missing or of the wrong kind ends the rendering, and the
 * half-built page is dropped with the error. Decoded objects only point into their JSON text, so
 * each function keeps that text alive while it reads them.
 */
#include "cmd/vetra-methods-doc/render.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "internal/base/json.h"

namespace vetra::methodsdoc {
namespace {

using base::Fail;
using base::Result;
using base::Status;

// One decoded JSON object. Its member values point into the text it was
// read from, which must outlive it.
using Object = std::vector<json::Member>;

// An empty view counts as not an object, so the result of find can be passed straight in and a
// missing member becomes an error. what serves only to name the value in messages.
Result<Object> object(std::string_view raw, std::string_view what) {
  if (raw.empty() || json::KindOf(raw) != json::Kind::kObject) {
    return Fail("methods doc: " + std::string(what) + " is not an object");
  }
  auto members = json::Members(raw);
  if (!members) return base::FailWrap(members.error(), "methods doc: " + std::string(what));
  return std::move(*members);
}

// The raw value of the member, or an empty view when there is none.
std::string_view find(const Object& o, std::string_view name) {
  // With duplicate names the first one wins. Empty can safely mean missing, because a JSON value
  // has at least one character: even an empty string is two quotes.
  for (const auto& m : o) {
    if (m.name == name) return m.value;
  }
  return {};
}

// For required texts: a missing member and one of another kind give the same error, while an empty
// string is accepted.
Result<std::string> text(const Object& o, std::string_view name) {
  std::string_view raw = find(o, name);
  if (raw.empty() || json::KindOf(raw) != json::Kind::kString) {
    return Fail("methods doc: " + std::string(name) + " is not a text");
  }
  return json::DecodeString(raw);
}

// The elements of an array of objects, each as its own JSON text. Indent
// puts the braces of each element on lines of their own, two spaces in, and
// a string never holds a raw line break, so the lines mark the elements.
Result<std::vector<std::string>> objectElements(std::string_view raw, std::string_view what) {
  if (raw.empty() || json::KindOf(raw) != json::Kind::kArray) {
    return Fail("methods doc: " + std::string(what) + " is not a list");
  }
  // For example [{"a":1},{}] becomes the lines "[", "  {", "    "a": 1", "  },", "  {}" and "]",
  // from which the loop takes two elements.
  std::string indented = json::Indent(raw);
  std::vector<std::string> elements;
  std::string current;
  bool inside = false;
  size_t start = 0;
  while (start < indented.size()) {
    size_t end = indented.find('\n', start);
    // The last line has no line break. start then becomes one more than the size, which ends the
    // loop.
    if (end == std::string::npos) end = indented.size();
    std::string_view line(indented.data() + start, end - start);
    start = end + 1;
    // An empty object stays on one line when indented, so it never reaches the opening and closing
    // cases below.
    if (line == "  {}" || line == "  {},") {
      elements.emplace_back("{}");
    } else if (line == "  {") {
      inside = true;
      current = "{";
    } else if (inside && (line == "  }" || line == "  },")) {
      inside = false;
      elements.push_back(current + "}");
    } else if (inside) {
      // Everything further in is copied as it is, nested braces too, since those have at least
      // four spaces and match none of the lines above.
      current.append(line).push_back('\n');
    } else if (line != "[" && line != "]" && line != "[]") {
      // A list such as [1] gets here with the line "  1".
      return Fail("methods doc: " + std::string(what) + " holds a value that is not an object");
    }
  }
  return elements;
}

// The number a key begins with ("10 · Proof of address" gives 10); keys
// without one come after all that have one.
uint64_t leadingNumber(std::string_view key) {
  uint64_t n = 0;
  size_t digits = 0;
  // Stopping at 18 digits keeps n below 10^18, so it cannot overflow. Keys with longer numbers are
  // compared by their first 18 digits.
  while (digits < key.size() && digits < 18 && key[digits] >= '0' && key[digits] <= '9') {
    n = n * 10 + static_cast<uint64_t>(key[digits++] - '0');
  }
  // No number read above can reach UINT64_MAX, so keys without one cannot tie with those that have
  // one.
  return digits == 0 ? UINT64_MAX : n;
}

enum class RowOrder { kDocument, kNumeric };

// Rows "| key | value |" for an object of texts, in document order or in
// the order of the numbers the keys begin with (document order among
// equal numbers).
Result<std::string> textTable(std::string_view raw, std::string_view what, std::string_view keyHead,
                              std::string_view valueHead, RowOrder order = RowOrder::kDocument) {
  auto o = object(raw, what);
  if (!o) return std::unexpected(o.error());
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& m : *o) {
    auto v = json::DecodeString(m.value);
    // Both checks are needed to refuse a value that is not a string as well as a string that does
    // not decode.
    if (!v || json::KindOf(m.value) != json::Kind::kString) {
      return Fail("methods doc: " + std::string(what) + " holds a value that is not a text");
    }
    rows.emplace_back(m.name, *v);
  }
  if (order == RowOrder::kNumeric) {
    // The sort must be stable: keys without a number all compare equal, as do equal numbers, and
    // only a stable sort leaves them in document order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return leadingNumber(a.first) < leadingNumber(b.first); });
  }
  std::string out = "| " + std::string(keyHead) + " | " + std::string(valueHead) + " |\n|---|---|\n";
  // Escaping also covers "|", which would otherwise start a new cell and shift the row.
  for (const auto& [key, value] : rows) out += "| " + escapeMarkdown(key) + " | " + escapeMarkdown(value) + " |\n";
  return out;
}

// The fragment GitHub gives a heading made of the method name alone.
std::string anchor(std::string_view method) {
  // GitHub drops the dots and keeps the underscores, so vetra.get_user gives #vetraget_user.
  // Letters are not changed, which counts on method names being in lower case. The links work only
  // while appendEntry writes the bare name as the heading.
  std::string a = "#";
  for (char c : method) {
    if (c != '.') a.push_back(c);
  }
  return a;
}

// Adds to out as it goes, so after an error out holds part of a table and must not be used.
Status appendIndex(std::string& out, std::string_view raw, std::string_view what) {
  auto elements = objectElements(raw, what);
  if (!elements) return std::unexpected(elements.error());
  out += "| Method | Duration | Parameters |\n|---|---|---|\n";
  for (const std::string& e : *elements) {
    auto m = object(e, what);
    if (!m) return std::unexpected(m.error());
    auto name = text(*m, "method");
    auto duration = text(*m, "duration");
    if (!name) return std::unexpected(name.error());
    if (!duration) return std::unexpected(duration.error());
    std::string params;
    // params may be missing. Only the names of its members are listed here; appendEntry writes
    // their descriptions.
    if (std::string_view p = find(*m, "params"); !p.empty()) {
      auto names = object(p, "params");
      if (!names) return std::unexpected(names.error());
      // The first name gets no comma before it, so a and b become `a`, `b`.
      for (const auto& n : *names) params += (params.empty() ? "`" : ", `") + n.name + "`";
    }
    out += "| [" + escapeMarkdown(*name) + "](" + anchor(*name) + ") | " + escapeMarkdown(*duration) + " | " +
           (params.empty() ? "none" : params) + " |\n";
  }
  return {};
}

// The example exchange of a method: the vetra-call command and what it
// prints. Code blocks need no escaping.
void appendExample(std::string& out, const std::string& method, const Example& e) {
  out += method == "vetra.help" ? "Example (the three method lists cut to their first entry):\n\n" : "Example:\n\n";
  out += "```sh\nvetra-call " + method;
  // The single quotes let the shell pass the JSON on unchanged, which holds only while no example
  // payload contains a single quote itself.
  if (!e.payload.empty()) out += " '" + e.payload + "'";
  out += "\n```\n\n";
  // Checked first because for a failed call answer is an error text and not JSON, so it must not
  // reach Indent below.
  if (e.failed) {
    out += "answers with an error (on standard error, exit status 1):\n\n```\n" + e.answer + "\n```\n\n";
  } else if (e.answer.empty()) {
    out += "answers with a reply that carries no result, and prints nothing.\n\n";
  } else {
    out += "```json\n" + json::Indent(e.answer) + "\n```\n\n";
  }
}

Status appendEntry(std::string& out, std::string_view raw, const std::map<std::string, Example>& examples) {
  auto m = object(raw, "method entry");
  if (!m) return std::unexpected(m.error());
  auto name = text(*m, "method");
  auto plane = text(*m, "plane");
  auto kind = text(*m, "kind");
  auto summary = text(*m, "summary");
  auto duration = text(*m, "duration");
  // All five texts are required, and they are checked together before anything is written, so the
  // code below can use them without further tests.
  for (const auto* r : {&name, &plane, &kind, &summary, &duration}) {
    if (!*r) return std::unexpected(r->error());
  }
  out += "### " + *name + "\n\n";
  out += "Plane " + escapeMarkdown(*plane) + " · kind " + escapeMarkdown(*kind) + " · duration " +
         escapeMarkdown(*duration);
  for (const char* optional : {"cost", "typical_roundtrip"}) {
    // These two may be missing, but one that is present with another kind than text is still an
    // error.
    if (find(*m, optional).empty()) continue;
    auto v = text(*m, optional);
    if (!v) return std::unexpected(v.error());
    out += std::string(" · ") + (std::string_view(optional) == "cost" ? "cost " : "typical round trip ") +
           escapeMarkdown(*v);
  }
  out += "\n\n" + escapeMarkdown(*summary) + "\n\n";
  std::string_view params = find(*m, "params");
  if (params.empty()) {
    out += "No parameters.\n\n";
  } else {
    auto o = object(params, "params");
    if (!o) return std::unexpected(o.error());
    out += "| Parameter | Description |\n|---|---|\n";
    for (const auto& p : *o) {
      // Decoded here and not through text, so that the error can name both the parameter and the
      // method.
      auto d = json::DecodeString(p.value);
      if (!d || json::KindOf(p.value) != json::Kind::kString) {
        return Fail("methods doc: parameter " + p.name + " of " + *name + " is not a text");
      }
      out += "| `" + p.name + "` | " + escapeMarkdown(*d) + " |\n";
    }
    out += "\n";
  }
  // A method without an example is no error: the map is empty when the page is made without a
  // running app.
  if (auto e = examples.find(*name); e != examples.end()) appendExample(out, *name, e->second);
  return {};
}

}  // namespace

// Puts a backslash before characters that could be read as markup, so "a|b" becomes "a\|b". The
// escaped characters are all ASCII, so the bytes of other UTF-8 characters pass through unchanged.
// Underscores are left alone, since GitHub does not read them as emphasis inside a word such as
// get_user. The result is for running text and table cells; in code it would show the backslashes.
std::string escapeMarkdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': case '`': case '*': case '|': case '<': case '>':
      case '[': case ']': case '~': case '$':
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

Result<std::string> Render(std::string_view helpJSON, const std::map<std::string, Example>& examples) {
  // doc, and pricing below, point into helpJSON, so the caller's text must stay alive until the
  // page is returned.
  auto doc = object(helpJSON, "help document");
  if (!doc) return std::unexpected(doc.error());
  auto description = text(*doc, "description");
  if (!description) return std::unexpected(description.error());
  auto pricing = object(find(*doc, "pricing"), "pricing");
  if (!pricing) return std::unexpected(pricing.error());
  auto model = text(*pricing, "model");
  if (!model) return std::unexpected(model.error());

  std::string out =
      "# vetra-app methods\n\n"
      "<!-- Generated from the vetra.help document by scripts/gen-methods-doc. The texts live in\n"
      "     cmd/vetra-app/catalogue.cc and cmd/vetra-app/help.cc: edit them there and run the\n"
      "     script. -->\n\n";
  out += escapeMarkdown(*description) + "\n\n";
  out += "A running app answers with the same document as JSON: `vetra-call --socket PATH vetra.help`.\n\n";

  out += "## Planes\n\n";
  auto planes = textTable(find(*doc, "planes"), "planes", "Plane", "Meaning");
  if (!planes) return planes;
  // Each table ends with a line break, so one more gives the blank line that sets off the next
  // heading.
  out += *planes + "\n## Duration classes\n\n";
  auto durations = textTable(find(*doc, "duration_classes"), "duration_classes", "Class", "Meaning");
  if (!durations) return durations;
  out += *durations + "\n## Pricing\n\n" + escapeMarkdown(*model) + "\n\n";

  // The number is copied as the document writes it, without a conversion that could round or
  // reformat it.
  std::string_view free = find(*pricing, "free_credits");
  if (free.empty() || json::KindOf(free) != json::Kind::kNumber) {
    return Fail("methods doc: free_credits is not a number");
  }
  out += "- Free credits: " + std::string(free) + "\n";
  // Optional, like credit_cost below: the page leaves out the line when the member is missing,
  // whereas a missing free_credits is an error.
  if (!find(*pricing, "credit_unit").empty()) {
    auto unit = text(*pricing, "credit_unit");
    if (!unit) return std::unexpected(unit.error());
    out += "- Credit unit: " + escapeMarkdown(*unit) + "\n";
  }
  if (std::string_view cost = find(*pricing, "credit_cost"); !cost.empty()) {
    auto o = object(cost, "credit_cost");
    if (!o) return std::unexpected(o.error());
    for (const auto& m : *o) {
      out += "- Credit cost of " + escapeMarkdown(m.name) + ": " + std::string(m.value) + "\n";
    }
  }
  out += "\n### Rate card\n\n";
  // Sorted by number, so an item "2 · x" comes before "10 · y" wherever the document has them.
  auto card = textTable(find(*pricing, "cloud_rate_card"), "cloud_rate_card", "Item", "Price", RowOrder::kNumeric);
  if (!card) return card;
  out += *card;

  out += "\n## Methods\n\n### Local methods\n\n";
  if (auto st = appendIndex(out, find(*doc, "local_methods"), "local_methods"); !st) {
    return std::unexpected(st.error());
  }
  out += "\n### Cloud methods\n\n";
  if (auto st = appendIndex(out, find(*doc, "cloud_methods"), "cloud_methods"); !st) {
    return std::unexpected(st.error());
  }
  out += "\n## Reference\n\n";
  // Only written when examples were recorded; without them the entries stand alone.
  if (!examples.empty()) {
    out +=
        "Each example is a real exchange, recorded by scripts/gen-methods-doc through vetra-app from\n"
        "`vetra-sandbox --deterministic`, which mints the same ids for the same calls and whose clock\n"
        "starts at 2025-01-01T00:00:00Z and moves one second per request. The calls were made one\n"
        "after another for one new account, in the order of cmd/vetra-methods-doc/examples.cc, so an\n"
        "id made by one example is used by later ones. The sandbox's address is written as its\n"
        "default, " + std::string(kShownSandboxURL) + ". The commands take the socket from `VETRA_SOCKET`.\n\n";
  }
  // A list of its own, apart from the two index lists. An index link leads somewhere only if its
  // method is in this list too.
  auto methods = objectElements(find(*doc, "methods"), "methods");
  if (!methods) return std::unexpected(methods.error());
  // Each entry ends with a blank line, and so does the text before the loop, so the character
  // removed at the end is a line break even when the list is empty.
  for (const std::string& e : *methods) {
    if (auto st = appendEntry(out, e, examples); !st) return std::unexpected(st.error());
  }
  // One line break at the end of the file, not two.
  out.pop_back();
  return out;
}

}  // namespace vetra::methodsdoc
