#include "os/net_if.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "os/os_test_util.h"

namespace {

// An address list in the shape getifaddrs answers.
class AddressList {
 public:
  void add_v4(const char* name, const char* text) {
    auto& storage = storage_.emplace_back();
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, text, &in->sin_addr);
    push(name, reinterpret_cast<sockaddr*>(&storage));
  }
  void add_v6(const char* name, const char* text) {
    auto& storage = storage_.emplace_back();
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &in6->sin6_addr);
    push(name, reinterpret_cast<sockaddr*>(&storage));
  }
  void add_packet(const char* name) {
    auto& storage = storage_.emplace_back();
    reinterpret_cast<sockaddr*>(&storage)->sa_family = AF_PACKET;
    push(name, reinterpret_cast<sockaddr*>(&storage));
  }
  const ifaddrs* head() {
    for (size_t i = 0; i + 1 < nodes_.size(); ++i) nodes_[i].ifa_next = &nodes_[i + 1];
    return nodes_.empty() ? nullptr : &nodes_.front();
  }

 private:
  void push(const char* name, sockaddr* address) {
    ifaddrs node{};
    node.ifa_name = const_cast<char*>(name);
    node.ifa_addr = address;
    nodes_.push_back(node);
  }
  std::deque<sockaddr_storage> storage_;
  std::deque<ifaddrs> nodes_;
};

class BasicInterfaces : public ::testing::Test {
 protected:
  BasicInterfaces() : roots_(fixture_dir("basic") + "/proc", fixture_dir("basic") + "/sys") {}
  ScopedRoots roots_;
};

TEST_F(BasicInterfaces, CountThenFillInIndexOrder) {
  // bonding_masters is a plain file, not an interface.
  ASSERT_EQ(zv_get_if_info(nullptr, 0), 5);
  std::vector<ifList> list(5);
  ASSERT_EQ(zv_os_fill_if_info(list.data(), 5, nullptr), 5);
  const char* names[] = {"lo", "eth0", "ib0", "ip6tnl0", "ge5"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(list[i].name, names[i]);
  // A smaller array is filled up to its size and the answer says so.
  std::vector<ifList> two(2);
  EXPECT_EQ(zv_os_fill_if_info(two.data(), 2, nullptr), 2);
  EXPECT_STREQ(two[1].name, "eth0");
}

TEST_F(BasicInterfaces, EveryMemberOfEachKind) {
  std::vector<ifList> list(5);
  ASSERT_EQ(zv_os_fill_if_info(list.data(), 5, nullptr), 5);
  const struct {
    const char* name;
    int32_t admin_up, connector_present, type, speed;
    const char *oper, *mac;
  } want[] = {
      {"lo", 1, 1, 24, 127, "up", ""},                     // loopback: 127, no MAC
      {"eth0", 1, 1, 6, 1000, "up", "02:FC:0A:B0:00:01"},  // 1 Gbit/s
      {"ib0", 1, 0, 199, 0, "down", ""},                   // 20-byte address, speed -1
      {"ip6tnl0", 0, 0, 131, 0, "down", ""},               // by the "ip" prefix
      {"ge5", 0, 0, 6, 0, "", ""},                         // no flags: empty status
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    const ifList& e = list[i];
    EXPECT_EQ(e.admin_up, want[i].admin_up);
    EXPECT_EQ(e.connector_present, want[i].connector_present);
    EXPECT_EQ(e.type, want[i].type);
    EXPECT_EQ(e.speed, want[i].speed);
    EXPECT_STREQ(e.oper_status, want[i].oper);
    EXPECT_STREQ(e.physical_address, want[i].mac);
  }
  const ifList& eth = list[1];
  EXPECT_EQ(eth.rx_bytes, 8589934592u);  // 64-bit counters
  EXPECT_EQ(eth.tx_bytes, 123456u);
  EXPECT_EQ(eth.rx_errors, 3u);
  EXPECT_EQ(eth.tx_errors, 4u);
  EXPECT_EQ(eth.rx_discards, 5u);
  EXPECT_EQ(eth.tx_discards, 6u);
  EXPECT_EQ(eth.rx_multicast, 100u);
  EXPECT_EQ(eth.rx_unicast_packets, 900u);
  EXPECT_EQ(eth.tx_unicast_packets, 500u);
  EXPECT_EQ(eth.tx_multicast + eth.rx_broadcast + eth.tx_broadcast, 0u);
  // Without statistics files every counter stays 0.
  EXPECT_EQ(list[2].rx_bytes + list[2].tx_bytes + list[2].rx_unicast_packets, 0u);
}

TEST_F(BasicInterfaces, TwentyAddressesKeepTheFirstSixteen) {
  AddressList addresses;
  addresses.add_packet("eth0");
  std::vector<std::string> texts;
  for (int i = 0; i < 12; ++i) texts.push_back("192.0.2." + std::to_string(i + 1));
  for (int i = 0; i < 8; ++i) texts.push_back("2001:db8::" + std::to_string(i + 1));
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i == 3) addresses.add_v4("eth01", "198.51.100.1");  // another interface
    if (i < 12) {
      addresses.add_v4(i == 5 ? "eth0:1" : "eth0", texts[i].c_str());  // an alias label counts
    } else {
      addresses.add_v6("eth0", texts[i].c_str());
    }
  }
  addresses.add_v4("lo", "127.0.0.1");
  addresses.add_v6("lo", "::1");
  std::vector<ifList> list(5);
  ASSERT_EQ(zv_os_fill_if_info(list.data(), 5, addresses.head()), 5);
  const ifList& eth = list[1];
  ASSERT_EQ(eth.address_count, ZV_OS_MAX_IF_ADDRESSES);
  char text[INET6_ADDRSTRLEN];
  for (int i = 0; i < ZV_OS_MAX_IF_ADDRESSES; ++i) {
    SCOPED_TRACE(i);
    const ifAddressSlot& slot = eth.addresses[i];
    if (i < 12) {
      ASSERT_EQ(slot.sa.sa_family, AF_INET);
      inet_ntop(AF_INET, &slot.in4.sin_addr, text, sizeof text);
    } else {
      ASSERT_EQ(slot.sa.sa_family, AF_INET6);
      inet_ntop(AF_INET6, &slot.in6.sin6_addr, text, sizeof text);
    }
    EXPECT_EQ(text, texts[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(list[0].address_count, 2);
  EXPECT_EQ(list[2].address_count, 0);
}

TEST(NetInterfaces, TypeByKernelTypeThenNamePrefix) {
  const struct {
    int arphrd;
    const char* name;
    int32_t type;
  } cases[] = {
      {772, "anything", 24}, {1, "wlan0", 6}, {32, "mlx0", 199}, {-1, "lo0", 24},
      {-1, "ath0", 71},      {-1, "fa0", 37}, {-1, "qa1", 37},   {-1, "ib3", 199},
      {-1, "ipmp0", 131},    {-1, "la0", 37}, {-1, "dmfe0", 6},  {-1, "vnic0", 1},
      {65534, "tun0", 1},    {-1, "l", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zv_os_if_type(c.arphrd, c.name), c.type);
  }
}

TEST(NetInterfaces, MissingClassDirectoryAnswersZero) {
  TempTree tree;
  ScopedRoots roots(tree.path() + "/proc", tree.path() + "/sys");
  EXPECT_EQ(zv_get_if_info(nullptr, 0), 0);
  ifList one[1] = {};
  EXPECT_EQ(zv_get_if_info(one, 1), 0);
  EXPECT_STREQ(one[0].name, "");
}

}  // namespace
