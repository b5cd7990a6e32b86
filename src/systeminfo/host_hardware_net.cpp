// Network interfaces: addresses, offload capabilities and link modes as the
// drivers report them through ethtool ioctls.
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "systeminfo/host_hardware.h"
#include "util/fs.h"
#include "util/strings.h"

namespace agent::systeminfo {
namespace {

struct LinkModeName {
  int bit;
  const char* name;
};

// Speed and duplex link modes by bit, as ethtool names them.
constexpr LinkModeName kLinkModes[] = {
    {0, "10baseT/Half"}, {1, "10baseT/Full"}, {2, "100baseT/Half"}, {3, "100baseT/Full"},
    {4, "1000baseT/Half"}, {5, "1000baseT/Full"}, {12, "10000baseT/Full"}, {15, "2500baseX/Full"},
    {17, "1000baseKX/Full"}, {18, "10000baseKX4/Full"}, {19, "10000baseKR/Full"}, {20, "10000baseR_FEC"},
    {21, "20000baseMLD2/Full"}, {22, "20000baseKR2/Full"}, {23, "40000baseKR4/Full"},
    {24, "40000baseCR4/Full"}, {25, "40000baseSR4/Full"}, {26, "40000baseLR4/Full"},
    {27, "56000baseKR4/Full"}, {28, "56000baseCR4/Full"}, {29, "56000baseSR4/Full"},
    {30, "56000baseLR4/Full"}, {31, "25000baseCR/Full"}, {32, "25000baseKR/Full"}, {33, "25000baseSR/Full"},
    {34, "50000baseCR2/Full"}, {35, "50000baseKR2/Full"}, {36, "100000baseKR4/Full"},
    {37, "100000baseSR4/Full"}, {38, "100000baseCR4/Full"}, {39, "100000baseLR4_ER4/Full"},
    {40, "50000baseSR2/Full"}, {41, "1000baseX/Full"}, {42, "10000baseCR/Full"}, {43, "10000baseSR/Full"},
    {44, "10000baseLR/Full"}, {45, "10000baseLRM/Full"}, {46, "10000baseER/Full"}, {47, "2500baseT/Full"},
    {48, "5000baseT/Full"}, {52, "50000baseKR/Full"}, {53, "50000baseSR/Full"}, {54, "50000baseCR/Full"},
    {55, "50000baseLR_ER_FR/Full"}, {56, "50000baseDR/Full"}, {57, "100000baseKR2/Full"},
    {58, "100000baseSR2/Full"}, {59, "100000baseCR2/Full"}, {60, "100000baseLR2_ER2_FR2/Full"},
    {61, "100000baseDR2/Full"}, {62, "200000baseKR4/Full"}, {63, "200000baseSR4/Full"},
    {64, "200000baseLR4_ER4_FR4/Full"}, {65, "200000baseDR4/Full"}, {66, "200000baseCR4/Full"},
    {67, "100baseT1/Full"}, {68, "1000baseT1/Full"}, {69, "400000baseKR8/Full"}, {70, "400000baseSR8/Full"},
    {71, "400000baseLR8_ER8_FR8/Full"}, {72, "400000baseDR8/Full"}, {73, "400000baseCR8/Full"},
    {75, "100000baseKR/Full"}, {76, "100000baseSR/Full"}, {77, "100000baseLR_ER_FR/Full"},
    {78, "100000baseCR/Full"}, {79, "100000baseDR/Full"}, {80, "200000baseKR2/Full"},
    {81, "200000baseSR2/Full"}, {82, "200000baseLR2_ER2_FR2/Full"}, {83, "200000baseDR2/Full"},
    {84, "200000baseCR2/Full"}, {85, "400000baseKR4/Full"}, {86, "400000baseSR4/Full"},
    {87, "400000baseLR4_ER4_FR4/Full"}, {88, "400000baseDR4/Full"}, {89, "400000baseCR4/Full"},
    {90, "100baseFX/Half"}, {91, "100baseFX/Full"}, {92, "10baseT1L/Full"},
};
constexpr LinkModeName kPorts[] = {{7, "TP"}, {8, "AUI"}, {9, "MII"}, {10, "FIBRE"}, {11, "BNC"}, {16, "Backplane"}};
constexpr LinkModeName kFECModes[] = {{49, "None"}, {50, "RS"}, {51, "BaseR"}, {74, "LLRS"}};

class EthtoolSocket {
 public:
  EthtoolSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~EthtoolSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  EthtoolSocket(const EthtoolSocket&) = delete;
  EthtoolSocket& operator=(const EthtoolSocket&) = delete;

  bool call(const std::string& ifname, void* data) const {
    if (fd_ < 0 || ifname.size() >= IFNAMSIZ) return false;
    struct ifreq ifr {};
    std::memcpy(ifr.ifr_name, ifname.data(), ifname.size());
    ifr.ifr_data = static_cast<char*>(data);
    return ::ioctl(fd_, SIOCETHTOOL, &ifr) == 0;
  }

 private:
  int fd_;
};

// Offload features with their state ("rx-checksum", "tx-scatter-gather", ...).
std::vector<models::hw::NICCapability> features(const EthtoolSocket& s, const std::string& ifname) {
  std::vector<models::hw::NICCapability> out;
  // String set size.
  std::vector<uint8_t> info_buf(sizeof(ethtool_sset_info) + sizeof(uint32_t));
  auto* info = reinterpret_cast<ethtool_sset_info*>(info_buf.data());
  info->cmd = ETHTOOL_GSSET_INFO;
  info->sset_mask = 1ULL << ETH_SS_FEATURES;
  if (!s.call(ifname, info) || !(info->sset_mask & (1ULL << ETH_SS_FEATURES))) return out;
  uint32_t count = 0;
  std::memcpy(&count, info_buf.data() + sizeof(ethtool_sset_info), sizeof count);
  if (count == 0 || count > 4096) return out;

  std::vector<uint8_t> str_buf(sizeof(ethtool_gstrings) + static_cast<size_t>(count) * ETH_GSTRING_LEN);
  auto* strs = reinterpret_cast<ethtool_gstrings*>(str_buf.data());
  strs->cmd = ETHTOOL_GSTRINGS;
  strs->string_set = ETH_SS_FEATURES;
  strs->len = count;
  if (!s.call(ifname, strs)) return out;

  uint32_t blocks = (count + 31) / 32;
  std::vector<uint8_t> feat_buf(sizeof(ethtool_gfeatures) + blocks * sizeof(ethtool_get_features_block));
  auto* feats = reinterpret_cast<ethtool_gfeatures*>(feat_buf.data());
  feats->cmd = ETHTOOL_GFEATURES;
  feats->size = blocks;
  if (!s.call(ifname, feats)) return out;
  const auto* fb = reinterpret_cast<const ethtool_get_features_block*>(feat_buf.data() + sizeof(ethtool_gfeatures));

  const char* names = reinterpret_cast<const char*>(str_buf.data() + sizeof(ethtool_gstrings));
  for (uint32_t i = 0; i < count && i < strs->len; ++i) {
    std::string name(names + static_cast<size_t>(i) * ETH_GSTRING_LEN,
                     strnlen(names + static_cast<size_t>(i) * ETH_GSTRING_LEN, ETH_GSTRING_LEN));
    if (name.empty()) continue;
    uint32_t bit = 1u << (i % 32);
    const auto& b = fb[i / 32];
    models::hw::NICCapability c;
    c.Name = name;
    c.IsEnabled = (b.active & bit) != 0;
    c.CanEnable = (b.available & bit) != 0 && (b.never_changed & bit) == 0;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> namesOf(const uint32_t* mask, int nwords, std::span<const LinkModeName> table) {
  std::vector<std::string> out;
  for (const auto& m : table) {
    if (m.bit / 32 < nwords && (mask[m.bit / 32] & (1u << (m.bit % 32)))) out.emplace_back(m.name);
  }
  return out;
}

// Speed, duplex and link modes; false when the driver does not answer.
bool linkSettings(const EthtoolSocket& s, const std::string& ifname, models::hw::NIC& nic) {
  constexpr int kMaxWords = 127;
  std::vector<uint32_t> buf((sizeof(ethtool_link_settings) + 3 * kMaxWords * sizeof(uint32_t)) / sizeof(uint32_t) + 1);
  auto* ls = reinterpret_cast<ethtool_link_settings*>(buf.data());
  ls->cmd = ETHTOOL_GLINKSETTINGS;
  // Handshake: the kernel answers with the negated number of mask words it needs.
  if (!s.call(ifname, ls) || ls->link_mode_masks_nwords >= 0) return false;
  int nwords = -ls->link_mode_masks_nwords;
  if (nwords <= 0 || nwords > kMaxWords) return false;
  std::fill(buf.begin(), buf.end(), 0);
  ls->cmd = ETHTOOL_GLINKSETTINGS;
  ls->link_mode_masks_nwords = static_cast<int8_t>(nwords);
  if (!s.call(ifname, ls) || ls->link_mode_masks_nwords != nwords) return false;

  if (ls->speed == 0 || ls->speed == static_cast<uint32_t>(-1)) nic.Speed = "Unknown!";
  else nic.Speed = fmt::format("{}Mb/s", ls->speed);
  nic.Duplex = ls->duplex == DUPLEX_FULL ? "Full" : ls->duplex == DUPLEX_HALF ? "Half" : "Unknown!";
  const uint32_t* masks = reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(ls) + sizeof(ethtool_link_settings));
  const uint32_t* supported = masks;
  const uint32_t* advertised = masks + nwords;
  nic.SupportedLinkModes = namesOf(supported, nwords, kLinkModes);
  nic.SupportedPorts = namesOf(supported, nwords, kPorts);
  nic.SupportedFECModes = namesOf(supported, nwords, kFECModes);
  nic.AdvertisedLinkModes = namesOf(advertised, nwords, kLinkModes);
  nic.AdvertisedFECModes = namesOf(advertised, nwords, kFECModes);
  return true;
}

bool looksLikePCIAddress(std::string_view s) {
  // dddd:bb:dd.f
  return s.size() == 12 && s[4] == ':' && s[7] == ':' && s[10] == '.';
}

}  // namespace

Result<models::hw::Net> readNet(const sysfs::View& v, bool ethtool) {
  models::hw::Net out;
  auto names = v.list("/sys/class/net");
  if (!names) {
    if (!v.exists("/sys/class/net")) return out;
    return std::unexpected(names.error());
  }
  EthtoolSocket sock;
  for (const auto& name : *names) {
    std::string dir = "/sys/class/net/" + name;
    models::hw::NIC nic;
    nic.Name = name;
    nic.MACAddress = v.text(dir + "/address").value_or("");
    auto where = v.resolved_link(dir).value_or("");
    nic.IsVirtual = strings::contains(where, "/devices/virtual/") || !v.exists(dir + "/device");
    if (auto dev = v.resolved_link(dir + "/device")) {
      std::string base = fs::base_name(*dev);
      if (looksLikePCIAddress(base)) nic.PCIAddress = base;
    }
    bool have_link = ethtool && linkSettings(sock, name, nic);
    if (!have_link) {
      auto speed = v.number(dir + "/speed");
      nic.Speed = speed && *speed > 0 ? fmt::format("{}Mb/s", *speed) : "Unknown!";
      auto duplex = v.text(dir + "/duplex").value_or("");
      nic.Duplex = duplex == "full" ? "Full" : duplex == "half" ? "Half" : "Unknown!";
    }
    if (ethtool) nic.Capabilities = features(sock, name);
    out.NICs.push_back(std::move(nic));
  }
  return out;
}

}  // namespace agent::systeminfo
