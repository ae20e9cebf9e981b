// Lookup tables the store consults, built once at program start and
// read-only afterwards, so any thread may read them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace quarnel::store {

// Billing interval names and their length in days.
inline const std::map<std::string, int64_t, std::less<>> kIntervalDays = {
    {"day", 1}, {"week", 7}, {"month", 30}, {"year", 360}};

// A hold of a higher class is cleared only by an authority of at least
// that class.
inline const std::map<std::string, int, std::less<>> kHoldPrecedence = {
    {"security", 5}, {"abuse", 4}, {"billing", 3}, {"reseller", 2}, {"voluntary", 1}};

inline const std::set<std::string, std::less<>> kMemberRoles = {"owner", "admin", "member"};
inline const std::set<std::string, std::less<>> kBillingTypes = {"paid", "without_billing"};

// The value sets a resource grant is checked against when a plan revision
// is published.
inline const std::set<std::string, std::less<>> kEnforcements = {"hard", "soft"};
inline const std::set<std::string, std::less<>> kCostOwners = {"platform", "reseller", "end_customer"};
inline const std::set<std::string, std::less<>> kInvoiceParties = {"platform", "reseller"};
inline const std::set<std::string, std::less<>> kBillingModels = {"metered", "included", "software_fee", "passthrough"};

// Request ids of payments, plan-change replays and job operations.
inline const std::regex kRequestIDPattern("^[A-Za-z0-9_-]{1,128}$");
inline const std::regex kSubdomainPattern("^[a-z0-9]([a-z0-9-]{1,61}[a-z0-9])$");

}  // namespace quarnel::store
