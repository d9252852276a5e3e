// The stream route's Range header: one range per request, parsed strictly, resolved against
// the file size as the route sends it (a start at or past the end cannot be satisfied).
#include <gtest/gtest.h>

#include "core/components/libtorrent/restapi/byte_range.hpp"

using namespace corvane;

namespace {

struct RangeCase {
  std::optional<std::string> header;
  std::int64_t size;
  std::optional<ByteRange> expected;  // nothing: 416
};

std::ostream& operator<<(std::ostream& out, const RangeCase& c) {
  return out << (c.header ? "\"" + *c.header + "\"" : "(no header)") << " of " << c.size;
}

class ByteRangeTest : public ::testing::TestWithParam<RangeCase> {};

}  // namespace

TEST_P(ByteRangeTest, ResolvesToTheBytesToSendOrRefuses) {
  const auto& c = GetParam();
  const auto header = c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
  EXPECT_EQ(resolve_byte_range(parse_range_header(header), c.size), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ByteRangeTest,
    ::testing::Values(
        // Satisfiable: the whole file, closed and open ranges, the end capped, suffixes.
        RangeCase{std::nullopt, 1000, ByteRange{0, 1000}}, RangeCase{"bytes=0-99", 1000, ByteRange{0, 100}},
        RangeCase{"bytes=500-", 1000, ByteRange{500, 1000}}, RangeCase{"bytes=999-999", 1000, ByteRange{999, 1000}},
        RangeCase{"bytes=900-5000", 1000, ByteRange{900, 1000}}, RangeCase{"bytes=-100", 1000, ByteRange{900, 1000}},
        RangeCase{"bytes=-5000", 1000, ByteRange{0, 1000}}, RangeCase{"Bytes=10-19", 1000, ByteRange{10, 20}},
        RangeCase{" bytes=10-19 ", 1000, ByteRange{10, 20}},
        // Outside the file: a start at or past the size, an empty suffix, an empty file.
        RangeCase{"bytes=1000-", 1000, std::nullopt}, RangeCase{"bytes=1000-1000", 1000, std::nullopt},
        RangeCase{"bytes=5000-6000", 1000, std::nullopt}, RangeCase{"bytes=-0", 1000, std::nullopt},
        RangeCase{std::nullopt, 0, std::nullopt}, RangeCase{"bytes=0-", 0, std::nullopt},
        // One range per request.
        RangeCase{"bytes=0-9,20-29", 1000, std::nullopt}, RangeCase{"bytes=0-9,", 1000, std::nullopt},
        // Malformed: never guessed at, since a misread range sends the wrong bytes.
        RangeCase{"", 1000, std::nullopt}, RangeCase{"bytes=", 1000, std::nullopt},
        RangeCase{"bytes=-", 1000, std::nullopt}, RangeCase{"bytes=5-4", 1000, std::nullopt},
        RangeCase{"bytes=+5-9", 1000, std::nullopt}, RangeCase{"bytes=5--9", 1000, std::nullopt},
        RangeCase{"bytes=0x10-", 1000, std::nullopt}, RangeCase{"bytes=1 0-20", 1000, std::nullopt},
        RangeCase{"items=0-9", 1000, std::nullopt}, RangeCase{"bytes 0-9", 1000, std::nullopt},
        RangeCase{"bytes=99999999999999999999-", 1000, std::nullopt}));
