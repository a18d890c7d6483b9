/*
 * Does the blocking miniupnpc work of finding the home router and adding or removing TCP port
 * mappings, one slot per operation. Init picks a device, parses its description into m_urls and
 * m_data and sets m_haveGateway; the mapping slots depend on that and only log an abort without
 * it. Each slot gathers its log lines locally and emits them once through Report. The stop flag,
 * guarded by m_stopMutex because Stop may run on another thread, is checked at the start of each
 * slot and after some blocking steps, and Report drops lines once it is set.
 */
#include "net/ThreadedServices.h"

#include <cstdlib>
#include <cstring>

#include <QMutexLocker>

#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>

namespace {
const char* const kMappingDescription = "FernwaveQT";
const char* const kProtocol = "TCP";
// Multicast hops for the search: the router is on the local network.
const unsigned char kDiscoveryTtl = 2;

// Frees a device list however the operation ends.
struct DeviceList {
    UPNPDev* devices = nullptr;
    // Whichever return Init takes, the list from upnpDiscover is released when this goes out of
    // scope.
    ~DeviceList() { freeUPNPDevlist(devices); }
};
}  // namespace

// Both structs start zeroed, the same state FreeGateway leaves them in, so the first Init and the
// destructor begin from no router.
ThreadedServices::ThreadedServices() : m_urls(std::make_unique<UPNPUrls>()), m_data(std::make_unique<IGDdatas>())
{
    std::memset(m_urls.get(), 0, sizeof(UPNPUrls));
    std::memset(m_data.get(), 0, sizeof(IGDdatas));
}

ThreadedServices::~ThreadedServices()
{
    FreeGateway();
}

void ThreadedServices::Stop()
{
    QMutexLocker lock(&m_stopMutex);
    m_stopped = true;
}

bool ThreadedServices::IsStopped() const
{
    QMutexLocker lock(&m_stopMutex);
    return m_stopped;
}

bool ThreadedServices::HasGateway() const
{
    return m_haveGateway;
}

void ThreadedServices::FreeGateway()
{
    // Zeroed again after freeing, so a later call finds no pointers left from this router and
    // HasGateway stays false until a successful Init.
    FreeUPNPUrls(m_urls.get());
    std::memset(m_urls.get(), 0, sizeof(UPNPUrls));
    std::memset(m_data.get(), 0, sizeof(IGDdatas));
    m_haveGateway = false;
}

void ThreadedServices::Report(const QStringList& lines)
{
    if (!IsStopped())
        emit LinesReady(lines);
}

void ThreadedServices::Init()
{
    if (IsStopped())
        return;
    QStringList lines;
    lines << tr("Initializing UPnP");
    // A new discovery replaces the router found before, also when it finds none.
    FreeGateway();

    int error = UPNPDISCOVER_SUCCESS;
    DeviceList list;
    // Can block for seconds; on a null result, error holds the library's code, which the next
    // branch logs.
    list.devices = upnpDiscover(kDiscoveryDelayMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, kDiscoveryTtl, &error);
    // Quitting does not wait for a discovery: once it is over, nothing more.
    if (IsStopped())
        return;
    if (!list.devices) {
        lines << tr("No device list found during discovery. miniupnp error code: %1").arg(error);
        Report(lines);
        return;
    }

    lines << tr("Device list found");
    UPNPDev* chosen = nullptr;
    // Takes the first device whose search target contains InternetGatewayDevice and logs each one
    // passed over before it.
    for (UPNPDev* device = list.devices; device; device = device->pNext) {
        if (std::strstr(device->st, "InternetGatewayDevice")) {
            lines << tr("%1, InternetGatewayDevice, found").arg(QString::fromUtf8(device->descURL));
            chosen = device;
            break;
        }
        lines << tr("%1, %2 skipping").arg(QString::fromUtf8(device->descURL), QString::fromUtf8(device->st));
    }
    // If no device matched, the first in the list is used anyway, so a non-empty list always
    // yields a candidate.
    if (!chosen) {
        chosen = list.devices;
        lines << tr("Defaulting to first device found, %1").arg(QString::fromUtf8(chosen->descURL));
    }

    int size = 0;
    int status = 0;
    char* description = static_cast<char*>(miniwget(chosen->descURL, &size, chosen->scope_id, &status));
    if (IsStopped()) {
        std::free(description);
        return;
    }
    if (description) {
        parserootdesc(description, size, m_data.get());
        std::free(description);
        GetUPNPUrls(m_urls.get(), m_data.get(), chosen->descURL, chosen->scope_id);
        // Usable only with both a control address and a non-empty service type; a description that
        // was fetched but yields no service type still leaves this false, and later mapping
        // requests log the abort.
        m_haveGateway = m_urls->controlURL && m_data->first.servicetype[0] != '\0';
        lines << tr("Device XML found.");
    } else {
        lines << tr("Device XML not found.");
    }
    Report(lines);
}

void ThreadedServices::AddPortMapping(const QString& ownAddress, int port)
{
    if (IsStopped())
        return;
    QStringList lines;
    const QByteArray portText = QByteArray::number(port);
    const QByteArray address = ownAddress.toLatin1();
    lines << tr("Found own address to be %1").arg(ownAddress);
    // Without a router the library has no address to send the request to.
    if (!HasGateway()) {
        lines << tr("UPnP appears to not have been initialized, aborting.");
        Report(lines);
        return;
    }

    // Maps the same external and internal port to this host's address over TCP; reused unchanged
    // for the retry.
    const auto requestMapping = [&] {
        return UPNP_AddPortMapping(m_urls->controlURL, m_data->first.servicetype, portText.constData(),
                                   portText.constData(), address.constData(), kMappingDescription, kProtocol, nullptr,
                                   nullptr);
    };
    const int result = requestMapping();
    if (result == UPNPCOMMAND_SUCCESS) {
        lines << tr("Port %1 successfully mapped.").arg(port);
    } else if (result == kConflictInMappingEntry) {
        // Another host holds the port: take it over, once.
        lines << tr("Port already mapped, attempting to remove existing mapping before retrying.");
        // Removal and the retry happen only once: a second conflict is just logged as a failure.
        RemoveMapping(QString::fromLatin1(portText), lines);
        // A stop during the removal drops the retry and the whole report.
        if (IsStopped())
            return;
        const int second = requestMapping();
        if (second == UPNPCOMMAND_SUCCESS)
            lines << tr("Second mapping attempt successful.");
        else
            lines << tr("Second mapping attempt failed, miniupnp error: %1").arg(second);
    } else {
        lines << tr("Port %1 mapping failure, miniupnp error: %2").arg(port).arg(result);
    }
    Report(lines);
}

void ThreadedServices::RemovePortMapping(int port)
{
    if (IsStopped())
        return;
    QStringList lines;
    RemoveMapping(QString::number(port), lines);
    Report(lines);
}

void ThreadedServices::RemoveMapping(const QString& portText, QStringList& lines)
{
    lines << tr("Removing mapping for port %1").arg(portText);
    // Without a router the removal is skipped and only the abort line is added; the caller still
    // reports.
    if (!HasGateway()) {
        lines << tr("UPnP appears to not have been initialized, aborting.");
        return;
    }
    const QByteArray port = portText.toLatin1();
    const int result =
        UPNP_DeletePortMapping(m_urls->controlURL, m_data->first.servicetype, port.constData(), kProtocol, nullptr);
    if (result == UPNPCOMMAND_SUCCESS)
        lines << tr("Port mapping successfully removed.");
    else
        lines << tr("Port mapping removal failed, miniupnp error: %1").arg(result);
}
