#include "qtbridge/create_devlist.h"

#include "common/log.h"
#include "platform/platform.h"
#include "qtbridge/enum_usb_common.h"

CREATE_DEVLIST::CREATE_DEVLIST(QObject *parent) : QObject(parent) {}

CREATE_DEVLIST::~CREATE_DEVLIST()
{
    MP_LOG(LogLevel::Trace, "CREATE_DEVLIST::~CREATE_DEVLIST", "%s", "");
}

int CREATE_DEVLIST::EnumDevice(Dlist::list *pDiskList)
{
    platform::UsbTree &tree = platform::backend().usbTree();
    int number = 0;
    for (const std::string &controller : tree.hostControllers()) {
        ++number;
        std::string rootHub;
        if (tree.rootHub(controller, &rootHub))
            hubStep(rootHub, std::to_string(number), pDiskList);
    }
    emit Send_Enum_finished();
    return 0;
}

void CREATE_DEVLIST::hubStep(const std::string &hubName, const std::string &portPath, Dlist::list *pDiskList)
{
    platform::UsbTree &tree = platform::backend().usbTree();
    std::vector<platform::UsbPort> ports;
    if (!tree.hubPorts(hubName, &ports))
        return;
    for (const platform::UsbPort &port : ports) {
        if (port.connection == platform::kNoDeviceConnected)
            continue;
        const std::string here =
            portPath + (portPath.find('-') == std::string::npos ? "-" : ".") + std::to_string(port.index);
        if (port.isHub) {
            hubStep(port.hubName, here, pDiskList);
            continue;
        }
        if (port.deviceNode.empty())
            continue;
        const std::string path = storagePathOfNode(port.deviceNode);
        if (path.empty())
            continue;
        Dlist::DEVICE_INF dev;
        dev.setUserData(Dlist::RoleDevicePath, path);
        dev.setUserData(Dlist::RoleUsbPort, here);
        if (!isTarget_common(dev))
            continue;
        findInterfacePath(dev);
        // The label has no length limit here: a long name is kept whole.
        const std::string name = dev.userData(Dlist::RoleDeviceName);
        const std::string number = " #" + std::to_string(pDiskList->devices.size());
        dev.setUserData(Dlist::RoleDeviceName, name + number);
        pDiskList->devices.push_back(dev);
    }
}
