// The update status file (update-status.json) that the updater leaves in
// the configuration directory, and the two display lines made from it.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/base/clock.hpp"
#include "internal/base/json.hpp"
#include "internal/base/result.hpp"

namespace quillowmar::update {

inline constexpr size_t kMaxStatusSize = 4096;

struct Status {
  std::string Version{};
  std::string State{};   // "checking", "current", "failed", "disabled", "installing"; else pending
  std::string Latest{};
  std::string CheckedAt{};  // RFC 3339 as in the file; see checkedAt
  std::string Error{};

  // The check time in Unix seconds; none when absent or the zero time.
  std::optional<int64_t> checkedAt{};

  static constexpr auto JsonFields() {
    using base::json::Always;
    using base::json::OmitEmpty;
    return std::tuple{Always("version", &Status::Version), Always("state", &Status::State),
                      OmitEmpty("latest", &Status::Latest), OmitEmpty("checked_at", &Status::CheckedAt),
                      OmitEmpty("error", &Status::Error)};
  }

  // Zone turns a time into the local calendar time.
  using Zone = std::function<std::tm(std::time_t)>;
  // Lines returns the first and the second display line (the second may be empty).
  std::pair<std::string, std::string> Lines(const Zone& zone) const;
};

// LocalZone is the system's local time zone; FixedZone one at a fixed offset.
Status::Zone LocalZone();
Status::Zone FixedZone(int offsetSeconds);

// ReadStatus reads at most kMaxStatusSize bytes ("update status too large"
// beyond) and decodes them.
base::Result<Status> ReadStatus(const std::string& path);
// DecodeStatus decodes the file's content.
base::Result<Status> DecodeStatus(std::string_view data);

// ParseRFC3339 reads "2006-01-02T15:04:05Z07:00" (fractions allowed) into
// Unix seconds and the nanoseconds of the fraction.
base::Result<std::pair<int64_t, int>> ParseRFC3339(std::string_view s);
// kZeroTime is 0001-01-01T00:00:00Z in Unix seconds: "no time".
inline constexpr int64_t kZeroTime = -62135596800;

// clean makes text fit for one display line of at most max characters:
// control characters become blanks, blanks at both ends go, and a longer
// text is cut to max - 1 characters and "…".
std::string clean(std::string_view text, size_t max);

}  // namespace quillowmar::update
