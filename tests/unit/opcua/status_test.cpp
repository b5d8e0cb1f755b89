/*
 * Checks how status codes become text. status_text looks up the name from the upper 16 bits, falls
 * back to a severity word or Invalid for undefined codes, then appends a suffix for each set flag
 * bit in a fixed order. status_name gives only the table name. UaError::text puts the status text
 * before an optional message.
 */
#include "opcua/status.h"

#include <gtest/gtest.h>

#include "opcua/error.h"

namespace vellora::opcua {
namespace {

TEST(StatusText, NamesAndFlagSuffixes) {
  struct Case {
    uint32_t code;
    const char* text;
  };
  // The name comes from the upper half and each set low flag adds a suffix. For 0x480, the 0x400
  // bit lies in the unexamined info-type bits and 0x80 gives Overflow.
  const Case cases[] = {
      {0x00000000, "Good"},
      {0x80340000, "BadNodeIdUnknown"},
      {0x40000000, "Uncertain"},
      {0x80070000, "BadDecodingError"},
      // Low bits on an otherwise good code.
      {0x00000480, "Good, Overflow"},
      {0x00000001, "Good, Calculated"},
      // Every suffix in its order; the info-type bits 10-11 are not examined.
      {0x8034C000 | 0x300 | 0x80 | 0x10 | 0x08 | 0x04 | 0x03,
       "BadNodeIdUnknown, StructureChanged, SemanticsChanged, Constant, Overflow, MultiValue, "
       "ExtraData, Partial, Undefined"},
      {0x00000100, "Good, Low"},
      {0x00000200, "Good, High"},
      {0x00000002, "Good, Interpolated"},
      // Upper half that the standard does not define.
      {0x81230000, "Invalid"},
      {0x81230080, "Invalid, Overflow"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(status_text(StatusCode(c.code)), c.text) << std::hex << c.code;
}

TEST(StatusText, GeneratedConstantsMatchTheTable) {
  EXPECT_EQ(status::BadNodeIdInvalid.value, 0x80330000u);
  EXPECT_EQ(status_name(status::BadTimeout), "BadTimeout");
  // An undefined code has no table name, so status_name is empty while status_text says Invalid.
  EXPECT_EQ(status_name(StatusCode(0x81230000)), "");
  EXPECT_TRUE(status::GoodCallAgain.is_good());
  EXPECT_TRUE(status::UncertainInitialValue.is_uncertain());
  EXPECT_TRUE(status::BadNotConnected.is_bad());
}

TEST(UaErrorText, StatusTextThenMessage) {
  EXPECT_EQ((UaError{status::BadNotConnected, "Unable to send request, transport is not connected"})
                .text(),
            "BadNotConnected: Unable to send request, transport is not connected");
  EXPECT_EQ((UaError{StatusCode(0x80340080), "x"}).text(), "BadNodeIdUnknown, Overflow: x");
  // With an empty message the text is the status alone, without a trailing colon.
  EXPECT_EQ((UaError{status::BadNodeIdInvalid, ""}).text(), "BadNodeIdInvalid");
}

}  // namespace
}  // namespace vellora::opcua
