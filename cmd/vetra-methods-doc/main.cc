// SPDX-License-Identifier: Apache-2.0
//
// vetra-methods-doc: renders the Markdown reference of the methods from the
// help document that vetra.help answers with, and the example exchanges
// recorded through a running vetra-app.
//
//   vetra-methods-doc [--socket PATH --sandbox-url URL] [--check FILE]
//
// Prints the page, or with --check exits 1 unless FILE holds it. With
// --socket, each method is called once through the app at PATH, which must
// be pointed at a fresh `vetra-sandbox --deterministic` serving at URL, and
// the exchanges become the page's examples. scripts/gen-methods-doc starts
// both programs and writes docs/METHODS.md; the methods_doc_is_current test
// runs it with --check, so that the checked-in page follows every change of
// the catalogue, the app and the sandbox.
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "cmd/vetra-app/help.h"
#include "cmd/vetra-methods-doc/render.h"
#include "internal/base/context.h"
#include "internal/base/fs.h"

using namespace vetra;

int main(int argc, char** argv) {
  std::string checkPath, socketPath, sandboxURL;
  const std::pair<const char*, std::string*> flags[] = {
      {"--check", &checkPath}, {"--socket", &socketPath}, {"--sandbox-url", &sandboxURL}};
  for (int i = 1; i < argc; i++) {
    std::string* target = nullptr;
    for (const auto& [name, value] : flags) {
      if (argv[i] == std::string(name)) target = value;
    }
    if (!target || i + 1 >= argc) {
      std::fputs("usage: vetra-methods-doc [--socket PATH --sandbox-url URL] [--check FILE]\n", stderr);
      return 2;
    }
    *target = argv[++i];
  }
  if (socketPath.empty() != sandboxURL.empty()) {
    std::fputs("vetra-methods-doc: --socket and --sandbox-url go together\n", stderr);
    return 2;
  }

  std::map<std::string, methodsdoc::Example> examples;
  if (!socketPath.empty()) {
    auto recorded = methodsdoc::RecordExamples(socketPath, sandboxURL);
    if (!recorded) {
      std::fprintf(stderr, "vetra-methods-doc: %s\n", recorded.error().text().c_str());
      return 1;
    }
    examples = std::move(*recorded);
  }

  // The page leaves out the version and the backend URL, so any will do.
  auto doc = app::helpHandler("unknown", "")(base::Context::Background(), ipc::Envelope{});
  if (!doc) {
    std::fprintf(stderr, "vetra-methods-doc: %s\n", doc.error().text().c_str());
    return 1;
  }
  auto page = methodsdoc::Render(doc->Payload, examples);
  if (!page) {
    std::fprintf(stderr, "vetra-methods-doc: %s\n", page.error().text().c_str());
    return 1;
  }

  if (checkPath.empty()) {
    std::fwrite(page->data(), 1, page->size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  auto current = base::ReadFile(checkPath);
  if (!current) {
    std::fprintf(stderr, "vetra-methods-doc: %s\n", current.error().text().c_str());
    return 1;
  }
  if (*current != *page) {
    std::fprintf(stderr, "vetra-methods-doc: %s is out of date; run scripts/gen-methods-doc\n",
                 checkPath.c_str());
    return 1;
  }
  return 0;
}
