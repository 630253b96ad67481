#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

// Semantic versions (MAJOR.MINOR.PATCH[-pre.release][+build]) and RFC 3339 publication dates, as
// update manifests carry them.
namespace platform::shell::updater {

struct SemanticVersion {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
    std::string build;                     // ignored by comparisons
};

// Strict: no leading "v", no leading zeros in numbers, identifiers of [0-9A-Za-z-] only.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: numbers, then a pre-release below its release, identifiers compared one by one
// (numeric ones numerically and below alphanumeric ones, a shorter list below a longer one that
// it starts); build metadata is ignored.
std::strong_ordering compare_versions(SemanticVersion const& a, SemanticVersion const& b);

// A date with the UTC offset it was written with.
struct PublicationDate {
    int year = 0;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    uint32_t nanosecond = 0;
    int offset_seconds = 0;  // east of UTC
};

// "2026-12-28T23:58:04Z", "2026-12-28t23:58:04.5+01:00": RFC 3339 date-time, strictly.
Result<PublicationDate> parse_rfc3339(std::string_view text);

}  // namespace platform::shell::updater
