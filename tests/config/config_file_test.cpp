#include "config/config_file.hpp"

#include <gtest/gtest.h>

namespace tavrin::config {
namespace {

TEST(ConfigFile, DefaultedSectionsHoldTheirDefaults) {
  ConfigFile file;
  EXPECT_EQ(file.mqtt.topics.lockDetection, "tavrin/{boardId}/locks/detection");
  EXPECT_EQ(file.logging.level, "info");
  EXPECT_FALSE(file.legacy.enabled);
  EXPECT_FALSE(file.legacy.topic.has_value());
  EXPECT_FALSE(file.machineConfig.has_value());
  EXPECT_FALSE(file.presence.has_value());
  EXPECT_FALSE(file.bridgeAdmin.enabled || file.bridgeAdmin.ensureStaticIp || file.bridgeAdmin.resetOnRefused);
  EXPECT_FALSE(file.reload.enabled.has_value());
  EXPECT_TRUE(file.lockDetection.connectedLocks.empty());
}

TEST(ConfigFile, CopyIsIndependent) {
  ConfigFile a;
  a.lockDetection.connectedLocks[0] = {1, 2};
  ConfigFile b = a;
  b.lockDetection.connectedLocks[0].push_back(3);
  EXPECT_EQ(a.lockDetection.connectedLocks[0].size(), 2u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tavrin::config
