/*
 * Runs Render on small documents, on malformed ones and on the program's real catalogue. smallDoc
 * fills the app's own document structs and encodes them with the app's encoder, so Render reads
 * JSON in the form the program writes and not a hand-kept copy. The tests compare the whole page,
 * one slice of it or its end, and a table of broken inputs fixes the exact error texts. The last
 * test renders what helpHandler answers, so a catalogue entry that Render can't take shows up
 * here.
 */
#include "cmd/vetra-methods-doc/render.h"

#include <gtest/gtest.h>

#include <map>

#include "cmd/vetra-app/help.h"

namespace vetra::methodsdoc {
namespace {

// A document with one entry of each shape, written as vetra.help writes it.
std::string smallDoc(std::map<std::string, std::string> rateCard = {{"1 · a|b", "$1"}}) {
  // Only the rate card varies between tests. Free credits are not set, and the expected page shows
  // them as 0.
  app::pricingDoc p;
  p.Model = "Pay per check.";
  p.CreditUnit = "USD";
  p.CloudRateCard = std::move(rateCard);
  app::methodDoc local;
  local.Method = "vetra.help";
  local.Plane = "local";
  local.Kind = "meta";
  local.Summary = "This document.";
  local.Duration = "fast";
  // Only the local method has a round trip. The expected page therefore prints "typical round trip
  // instant" for vetra.help and leaves that part out for vetra.get_user.
  local.Roundtrip = "instant";
  app::methodDoc cloud;
  cloud.Method = "vetra.get_user";
  cloud.Plane = "cloud";
  cloud.Kind = "utility";
  cloud.Summary = "Get one user <by id>.";
  // The bar and the asterisks are there to be escaped: a bare bar would end the table cell, and
  // *n* would turn into italics.
  cloud.Params = {{"vendor_data", "string (required) \u2014 a | b"}, {"x", "int \u2014 *n*"}};
  cloud.Duration = "med";
  app::helpDoc d;
  d.App = "io.calyx.vetra";
  // Version and Backend are filled in so that the whole-page comparison fails if either one leaks
  // into the page.
  d.Version = "9";
  d.Description = "Verify [people].";
  d.Backend = "https://b.example/v3";
  d.Planes = {{"local", "here"}};
  d.DurationClasses = {{"fast", "<~1s"}};
  // The document only points at p, so p has to stay alive until encodeHelpDoc has run. Both are
  // locals of this function, and only the encoded text leaves it.
  d.Pricing = &p;
  d.Methods = {local, cloud};
  // The split must come before the encoding, because the page's local and cloud tables are built
  // from these two lists. Here each list gets one method.
  app::splitPlanes(d.Methods, d.LocalMethods, d.CloudMethods);
  return app::encodeHelpDoc(d);
}

TEST(RenderTest, SmallDocumentPage) {
  auto page = Render(smallDoc());
  ASSERT_TRUE(page.has_value()) << page.error().text();
  EXPECT_EQ(*page,
            "# vetra-app methods\n\n"
            "<!-- Generated from the vetra.help document by scripts/gen-methods-doc. The texts live in\n"
            "     cmd/vetra-app/catalogue.cc and cmd/vetra-app/help.cc: edit them there and run the\n"
            "     script. -->\n\n"
            "Verify \\[people\\].\n\n"
            "A running app answers with the same document as JSON: `vetra-call --socket PATH vetra.help`.\n\n"
            "## Planes\n\n"
            "| Plane | Meaning |\n|---|---|\n| local | here |\n\n"
            "## Duration classes\n\n"
            "| Class | Meaning |\n|---|---|\n| fast | \\<\\~1s |\n\n"
            "## Pricing\n\nPay per check.\n\n"
            "- Free credits: 0\n- Credit unit: USD\n\n"
            "### Rate card\n\n"
            "| Item | Price |\n|---|---|\n| 1 · a\\|b | \\$1 |\n\n"
            "## Methods\n\n### Local methods\n\n"
            "| Method | Duration | Parameters |\n|---|---|---|\n"
            "| [vetra.help](#vetrahelp) | fast | none |\n\n"
            "### Cloud methods\n\n"
            "| Method | Duration | Parameters |\n|---|---|---|\n"
            "| [vetra.get_user](#vetraget_user) | med | `vendor_data`, `x` |\n\n"
            "## Reference\n\n"
            "### vetra.help\n\nPlane local · kind meta · duration fast · typical round trip instant\n\n"
            "This document.\n\nNo parameters.\n\n"
            "### vetra.get_user\n\nPlane cloud · kind utility · duration med\n\n"
            "Get one user \\<by id\\>.\n\n"
            "| Parameter | Description |\n|---|---|\n"
            "| `vendor_data` | string (required) \u2014 a \\| b |\n"
            "| `x` | int \u2014 \\*n\\* |\n");
}

// The map hands the items over in text order, which puts "10 · ten" before "2 · two". The page
// must list 0, 2, 10, and put "extra", which begins with no number, last.
TEST(RenderTest, RateCardIsInNumericOrder) {
  auto page = Render(smallDoc({{"10 · ten", "$10"}, {"2 · two", "$2"}, {"0 · zero", "free"}, {"extra", "$5"}}));
  ASSERT_TRUE(page.has_value()) << page.error().text();
  EXPECT_NE(page->find("| Item | Price |\n|---|---|\n| 0 · zero | free |\n| 2 · two | \\$2 |\n"
                       "| 10 · ten | \\$10 |\n| extra | \\$5 |\n"),
            std::string::npos)
      << *page;
}

TEST(RenderTest, ExamplesFollowTheirMethod) {
  // The two entries cover both forms. An empty request gives a command without an argument and a
  // JSON answer that is indented for the page; the entry marked true carries an error text, which
  // is shown as it is under its own lead-in.
  std::map<std::string, Example> examples = {
      {"vetra.help", {"", false, R"({"app":"io.calyx.vetra"})"}},
      {"vetra.get_user", {R"({"vendor_data":"u-1"})", true, "backend: 404 Not Found: User not found."}},
  };
  auto page = Render(smallDoc(), examples);
  ASSERT_TRUE(page.has_value()) << page.error().text();
  EXPECT_NE(page->find("This document.\n\nNo parameters.\n\n"
                       "Example (the three method lists cut to their first entry):\n\n"
                       "```sh\nvetra-call vetra.help\n```\n\n"
                       "```json\n{\n  \"app\": \"io.calyx.vetra\"\n}\n```\n\n"
                       "### vetra.get_user"),
            std::string::npos)
      << *page;
  // vetra.get_user is the last method of smallDoc, so its example must also be the end of the
  // page, with a single newline after the closing fence.
  EXPECT_TRUE(page->ends_with("| `x` | int \u2014 \\*n\\* |\n\n"
                              "Example:\n\n"
                              "```sh\nvetra-call vetra.get_user '{\"vendor_data\":\"u-1\"}'\n```\n\n"
                              "answers with an error (on standard error, exit status 1):\n\n"
                              "```\nbackend: 404 Not Found: User not found.\n```\n"))
      << *page;
}

// The rows also fix the order of the checks. {"description":"d"} lacks the planes as well as the
// pricing, yet the error names the pricing, and the last document is well formed up to the 1 in
// local_methods.
TEST(RenderTest, MalformedDocumentsAreRefused) {
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {"[]", "methods doc: help document is not an object"},
      {R"({"description":1})", "methods doc: description is not a text"},
      {R"({"description":"d"})", "methods doc: pricing is not an object"},
      {R"({"description":"d","pricing":{"model":"m","free_credits":"0"},"planes":{},"duration_classes":{}})",
       "methods doc: free_credits is not a number"},
      {R"({"description":"d","pricing":{"model":"m","free_credits":0,"cloud_rate_card":{}},"planes":{},)"
       R"("duration_classes":{},"local_methods":[1],"cloud_methods":[],"methods":[]})",
       "methods doc: local_methods holds a value that is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto page = Render(c.doc);
    // A document that renders after all ends the test here, since error() may only be read when
    // there is no value.
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().text(), c.error);
  }
}

TEST(RenderTest, TheWholeCatalogueRenders) {
  auto doc = app::helpHandler("unknown", "")(base::Context::Background(), ipc::Envelope{});
  ASSERT_TRUE(doc.has_value());
  auto page = Render(doc->Payload);
  ASSERT_TRUE(page.has_value()) << page.error().text();
  size_t sections = 0;
  // Counts the reference headings. The leading newline and the "vetra." after the hashes keep out
  // headings such as "### Local methods", and ++at steps past the match so that the next search
  // doesn't find it again.
  for (size_t at = 0; (at = page->find("\n### vetra.", at)) != std::string::npos; ++at) sections++;
  // This number has to change whenever a method joins or leaves the catalogue.
  EXPECT_EQ(sections, 40u);
  EXPECT_NE(page->find("| `amount_in_dollars` | number (required) \u2014 Amount to add, USD. Minimum \\$50. |"),
            std::string::npos);
}

}  // namespace
}  // namespace vetra::methodsdoc
