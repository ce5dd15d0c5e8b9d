// vetra-methods-doc: renders the Markdown reference of the methods from the
// help document that vetra.help answers with.
//
//   vetra-methods-doc              prints the page
//   vetra-methods-doc --check FILE exits 1 unless FILE holds that page
//
// scripts/gen-methods-doc writes docs/METHODS.md with it; a test runs the
// check so that the checked-in page follows every change of the catalogue.
#include <cstdio>
#include <string>

#include "cmd/vetra-app/help.h"
#include "cmd/vetra-methods-doc/render.h"
#include "internal/base/context.h"
#include "internal/base/fs.h"

using namespace vetra;

int main(int argc, char** argv) {
  std::string checkPath;
  if (argc == 3 && std::string(argv[1]) == "--check") {
    checkPath = argv[2];
  } else if (argc != 1) {
    std::fputs("usage: vetra-methods-doc [--check FILE]\n", stderr);
    return 2;
  }

  // The page leaves out the version and the backend URL, so any will do.
  auto doc = app::helpHandler("unknown", "")(base::Context::Background(), ipc::Envelope{});
  if (!doc) {
    std::fprintf(stderr, "vetra-methods-doc: %s\n", doc.error().text().c_str());
    return 1;
  }
  auto page = methodsdoc::Render(*doc);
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
