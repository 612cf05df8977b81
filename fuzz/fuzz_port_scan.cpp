// The port list as the port map builds it from a fake sysfs and a fake port-map folder, both
// written by the fuzzer: tty names and their drivers, the USB device's attributes (vendor,
// product, serial number, bus and device numbers: strings the handheld supplies), and folder
// entries of any name and kind. Then what the program makes of each port: its node, the key
// naming the handheld and what tells one plugging from the next. The list keeps its order
// and caps, and a key stays one printable word.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "core/platform/PortMap.h"
#include "core/platform/UsbIdentity.h"
#include "support/FakeRoot.h"

namespace {

using kestrix::fuzz::FakeRoot;
using kestrix::platform::PortMap;

void Check(bool condition) {
    if (!condition) std::abort();
}

const char* const kDrivers[] = {"cdc_acm", "ftdi_sio", "cp210x", "ch341", "pl2303", "usb-storage"};
const char* const kAttributes[] = {"idVendor", "idProduct", "serial", "busnum", "devnum"};

void AddSysfsTty(const FakeRoot& root, FuzzedDataProvider& in, int index) {
    std::string name = in.ConsumeBool() ? std::string(in.ConsumeBool() ? "ttyACM" : "ttyUSB") +
                                              std::to_string(in.ConsumeIntegralInRange(0, 300))
                                        : FakeRoot::Name(in.ConsumeRandomLengthString(24));
    const std::string usb = "devices/usb" + std::to_string(index);
    // The tty's device is the USB interface below the USB device, or the device itself.
    const std::string device = in.ConsumeBool() ? usb + "/1-1:1.0" : usb;
    root.Folder(device);
    root.Link("class/tty/" + name + "/device", (root.path() / device).string());
    const std::string driver =
        in.ConsumeBool() ? kDrivers[in.ConsumeIntegralInRange<size_t>(0, std::size(kDrivers) - 1)]
                         : FakeRoot::Name(in.ConsumeRandomLengthString(16));
    if (in.ConsumeBool())
        root.Link(device + "/driver", (root.path() / "drivers" / driver).string());
    for (const char* attribute : kAttributes)
        if (in.ConsumeBool()) root.Write(usb + "/" + attribute, in.ConsumeRandomLengthString(160));
}

void AddFolderEntry(const FakeRoot& root, FuzzedDataProvider& in) {
    const std::string group = in.ConsumeBool() ? "ports/cdc/" : "ports/vcp/";
    const std::string name = in.ConsumeBool()
                                 ? "COM" + std::to_string(in.ConsumeIntegralInRange(0, 400))
                                 : FakeRoot::Name(in.ConsumeRandomLengthString(16));
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            // A link to a node of the sysfs above, or anywhere inside the root.
            root.Link(
                group + name,
                root.Inside(in.ConsumeBool()
                                ? "dev/ttyACM" + std::to_string(in.ConsumeIntegralInRange(0, 3))
                                : in.ConsumeRandomLengthString(32)));
            break;
        case 1:
            root.Link(group + name, in.ConsumeRandomLengthString(32).empty() ? "." : "COM1");
            break;
        case 2:
            root.Write(group + name, "");
            break;
        default:
            root.Folder(group + name);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const FakeRoot root;
    root.Clear();
    FuzzedDataProvider in(data, size);
    root.Folder("ports/cdc");
    root.Folder("ports/vcp");
    const int ttys = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < ttys; ++i) AddSysfsTty(root, in, i);
    const int entries = in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < entries; ++i) AddFolderEntry(root, in);

    const PortMap map((root.path() / "sys-absent").string(), (root.path() / "ports").string());
    const PortMap both(root.path().string(), (root.path() / "ports").string());
    for (const PortMap* m : {&map, &both}) {
        const auto list = m->List();
        size_t cdc = 0, vcp = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            const PortMap::Entry& e = list[i];
            Check(e.comName == "COM" + std::to_string(e.number));
            (e.group == PortMap::Group::Cdc ? cdc : vcp) += 1;
            // CDC first, then VCP, each by number, each number once.
            if (i > 0 && list[i - 1].group == e.group) Check(list[i - 1].number < e.number);
            if (i > 0)
                Check(
                    !(list[i - 1].group == PortMap::Group::Vcp && e.group == PortMap::Group::Cdc));
            Check(m->Resolve(e.number).has_value());
            const std::string key = kestrix::platform::UsbDeviceKey(*m, e);
            Check(!key.empty());
            for (char c : key) Check(c > ' ' && c <= '~');
            (void)kestrix::platform::ConnectionOf(*m, e);
        }
        Check(cdc <= PortMap::kMaxCdc && vcp <= PortMap::kMaxVcp);
    }
    return 0;
}
