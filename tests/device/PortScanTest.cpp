/*
 * Tests how serial ports are found and named. The fixture fills fake port folders with links to a
 * pseudo-terminal slave that stays locked, so each port is listed but none opens, and builds a
 * fake sysfs tree of ttys that may or may not be bound to a driver. CSearchUsbPort::Scan and the
 * first-generation FindDevice read the link folders, while PortMap::Current reads the sysfs tree.
 * Other tests cover reading a port number from a name, which protocol kinds the factory builds,
 * and a new device's defaults.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "SimFixtures.h"
#include "core/device/ProductFactory.h"
#include "core/device/STM32Dev.h"
#include "core/device/SearchUsbPort.h"

namespace kestrix::test {
namespace {

namespace fs = std::filesystem;
using platform::PortMap;

class PortScanTest : public PortMapFixture {
  protected:
    void SetUp() override {
        PortMapFixture::SetUp();
        // A port that is listed but never opens: a pseudo-terminal of the user's own whose
        // slave stays locked.
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        locked_ = ptsname(master_);
    }
    void TearDown() override {
        ::close(master_);
        PortMapFixture::TearDown();
    }
    // The link's name is the COM name the scan parses, and every link points at the same locked
    // slave.
    void Link(const std::string& group, const std::string& com) {
        fs::create_symlink(locked_, fs::path(folder_) / group / com);
    }
    int master_ = -1;
    std::string locked_;
    // A tty in the fake sysfs, bound to `driver` (empty: no driver).
    void SysTty(const std::string& name, const std::string& driver) {
        fs::path dev = fs::path(sysfs_) / "devices" / name;
        fs::create_directories(dev);
        fs::create_directories(fs::path(sysfs_) / "class" / "tty" / name);
        if (!driver.empty()) {
            fs::path drv = fs::path(sysfs_) / "bus" / "usb" / "drivers" / driver;
            fs::create_directories(drv);
            // Only a tty with a driver gets a device link, which is why ttyUSB7 is left out of the
            // list below.
            fs::create_symlink(dev, fs::path(sysfs_) / "class" / "tty" / name / "device");
            fs::create_symlink(drv, dev / "driver");
        }
    }
};

TEST_F(PortScanTest, CdcPortsComeBeforeVcpPorts) {
    Link("cdc", "COM3");
    Link("vcp", "COM12");
    std::vector<int> ports;
    EXPECT_EQ(CSearchUsbPort::Scan(ports), 2);
    EXPECT_EQ(ports, (std::vector<int>{3, 12}));

    // The first-generation loader only ever sits on a CDC port.
    CSTM32Dev dev;
    Link("cdc", "COM9");
    EXPECT_EQ(dev.FindDevice("ignored"), 1);  // a locked terminal: nothing opens
    // COM12 is in the vcp group, so it is not here even though Scan lists it.
    EXPECT_EQ(dev.FoundPorts(), (std::vector<int32_t>{3, 9}));
}

TEST_F(PortScanTest, GroupsKeepTheirOwnOrder) {
    Link("vcp", "COM2");
    Link("cdc", "COM40");
    Link("cdc", "COM7");
    Link("cdc", "not-a-port");
    std::vector<int> ports;
    CSearchUsbPort::Scan(ports);
    // As text COM40 sorts before COM7, but 7 comes first, so each group is ordered by number. The
    // entry with no number is dropped.
    EXPECT_EQ(ports, (std::vector<int>{7, 40, 2}));
}

TEST_F(PortScanTest, SysfsPortsGetStableNumbersFromTheirKernelNames) {
    SysTty("ttyACM0", "cdc_acm");
    SysTty("ttyACM4", "cdc_acm");
    SysTty("ttyUSB1", "ftdi_sio");
    SysTty("ttyS0", "serial8250");
    SysTty("ttyUSB7", "");  // no driver bound: not a port
    auto entries = PortMap::Current().List();
    ASSERT_EQ(entries.size(), 3u);
    // ttyACM0 and ttyACM4 become COM1 and COM5, ttyUSB1 becomes COM202 in the Vcp group, and ttyS0
    // is left out although it has a driver.
    EXPECT_EQ(entries[0].comName, "COM1");
    EXPECT_EQ(entries[0].devNode, "/dev/ttyACM0");
    EXPECT_EQ(entries[1].comName, "COM5");
    EXPECT_EQ(entries[2].comName, "COM202");
    EXPECT_EQ(entries[2].group, PortMap::Group::Vcp);
    EXPECT_EQ(PortMap::Current().Resolve(5), std::optional<std::string>("/dev/ttyACM4"));
}

TEST(PortNumber, IsReadAfterTheFirstThreeCharacters) {
    struct Case {
        const char* name;
        int number;
    } cases[] = {{"COM7", 7}, {"COM12x", 12}, {"COM", -1}, {"COMx1", -1}, {"44543630", 43630}};
    for (const auto& c : cases) EXPECT_EQ(platform::PortNumberFromName(c.name), c.number) << c.name;
}

TEST(ProductFactory, MakesOnlyKnownKinds) {
    EXPECT_NE(
        dynamic_cast<CSTM32Dev*>(CProductFactory::Create(ProtocolKind::FirstGeneration).get()),
        nullptr);
    // Numbers as a catalogue may give them.
    for (uint32_t kind : {4u, 0xFFFFFFFFu})
        EXPECT_EQ(CProductFactory::Create(static_cast<ProtocolKind>(kind)), nullptr) << kind;
}

TEST(DeviceObject, StartsClosedWithItsDefaults) {
    auto dev = CProductFactory::Create(ProtocolKind::FirstGeneration);
    EXPECT_EQ(dev->PortNumber(), -1);
    EXPECT_EQ(dev->BaudRate(), 115200u);
    EXPECT_FALSE(dev->CancelRequested.IsCancelled());
    EXPECT_FALSE(dev->IsPortOpen());
    EXPECT_TRUE(dev->DevName().empty());
}

}  // namespace
}  // namespace kestrix::test
