// The sandbox's made-up world: the person a completed session found, the
// check results of each feature, a small watchlist for AML screening and a
// small registry for database validation. Everything is fixed, so the same
// request always gets the same answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vetra::sandbox {

// The person behind a completed session: the session's expected_details
// where given, else the sandbox's sample person (Elena Sandbox, born
// 1990-05-17, Spanish identity card SBX1234567).
struct Person {
  std::string firstName = "Elena";
  std::string lastName = "Sandbox";
  std::string dateOfBirth = "1990-05-17";
  std::string country = "ESP";
  std::string documentNumber = "SBX1234567";
  std::string email = "elena.sandbox@example.com";
  std::string phone = "+34600000000";
};
Person PersonOf(std::string_view expectedDetails, std::string_view contactDetails);

// The decision list a feature reports into ("id_verifications" for OCR,
// ...), and one entry of it as a compact JSON object whose status is status.
struct CheckResult {
  std::string list;
  std::string entry;
};
CheckResult SampleCheck(std::string_view feature, std::string_view featureItem, std::string_view status,
                        const Person& person);

// Every list a decision carries, in the order it is written.
const std::vector<std::string_view>& DecisionLists();

struct WatchlistEntry {
  std::string_view id;
  std::string_view name;
  std::string_view entityType;  // person or company
  std::string_view dateOfBirth; // "" for companies
  std::string_view country;
  std::string_view categories;  // JSON array
  std::string_view dataset;
};
const std::vector<WatchlistEntry>& Watchlist();

// How well a queried name matches a listed one, 0 to 1: the share of name
// words they have in common (letter case and punctuation ignored).
double NameScore(std::string_view query, std::string_view listed);

struct RegistryRecord {
  std::string_view issuingState;
  std::string_view identificationNumber;
  std::string_view firstName;
  std::string_view lastName;
  std::string_view dateOfBirth;
  std::string_view source;
};
const std::vector<RegistryRecord>& Registry();

}  // namespace vetra::sandbox
