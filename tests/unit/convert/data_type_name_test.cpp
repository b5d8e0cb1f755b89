#include "convert/data_type_name.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vellora::convert {
namespace {

using namespace opcua;

// The names of namespace 0 ids 1 to 30 are checked against the standard's own node id list, so a
// typo in the table cannot hide behind a test that repeats it.
TEST(FormatDataTypeName, BaseTypesUseTheStandardsNames) {
  std::ifstream csv(VELLORA_SCHEMA_DIR "/NodeIds.csv");
  ASSERT_TRUE(csv) << "NodeIds.csv not found";
  std::map<uint32_t, std::string> names;
  for (std::string line; std::getline(csv, line);) {
    std::stringstream row(line);
    std::string name, id, kind;
    std::getline(row, name, ',');
    std::getline(row, id, ',');
    std::getline(row, kind, ',');
    if (kind.starts_with("DataType") && !id.empty() && std::stoul(id) <= 30) {
      names[static_cast<uint32_t>(std::stoul(id))] = name;
    }
  }
  ASSERT_EQ(names.size(), 30u);
  for (const auto& [id, name] : names) {
    EXPECT_EQ(format_data_type_name(NodeId(id)), name) << "i=" << id;
  }
}

TEST(FormatDataTypeName, Table) {
  const Guid guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  const struct {
    NodeId id;
    const char* name;
  } cases[] = {
      {NodeId(24u), "BaseDataType"},
      // Other namespace-0 ids show as node id texts.
      {NodeId(0u), "i=0"},
      {NodeId(31u), "i=31"},
      {NodeId(12345u), "i=12345"},
      {NodeId(0, "Boolean"), "s=Boolean"},
      {NodeId(0, "DT_\"Motor\""), "s=DT_\"Motor\""},
      {NodeId(0, guid), "g=00000001-0002-0003-0405-060708090a0b"},
      // Other namespaces: node id texts except for string ids.
      {NodeId(2, 7u), "ns=2;i=7"},
      {NodeId(2, 1u), "ns=2;i=1"},
      {NodeId(5, guid), "ns=5;g=00000001-0002-0003-0405-060708090a0b"},
      {NodeId(2, ByteString(std::vector<uint8_t>{1, 2})), "ns=2;b=AQI="},
      // String ids: the text itself, or the quoted name after DT_.
      {NodeId(3, "Pump.Config"), "Pump.Config"},
      {NodeId(3, "DT_\"Motor\""), "Motor"},
      {NodeId(3, "DT_\"Motor\".Extra\"x\""), "Motor"},
      {NodeId(3, "DT_\"\""), ""},
      {NodeId(3, "DT_\"Motor"), "DT_\"Motor"},
      {NodeId(3, "DT_\""), "DT_\""},
      {NodeId(3, "DT_"), "DT_"},
      {NodeId(3, "DT_Motor\"x\""), "DT_Motor\"x\""},
      {NodeId(3, "dt_\"Motor\""), "dt_\"Motor\""},
      {NodeId(3, String("")), ""},
      {NodeId(3, String::null()), "[null]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_data_type_name(c.id), c.name) << c.name;
  }
}

}  // namespace
}  // namespace vellora::convert
