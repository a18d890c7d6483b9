#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

struct IGDdatas;
struct UPNPUrls;

// The UPnP work of the port forwarder, on its own thread: discovery of the
// home router and port mapping through miniupnpc, whose calls block for
// seconds. Each operation collects its log lines and hands them back in one
// batch through LinesReady. The discovered router is touched only here.
class ThreadedServices : public QObject {
    Q_OBJECT
public:
    // How long discovery waits for routers to answer each search, in ms.
    static constexpr int kDiscoveryDelayMs = 2000;
    // UPnP's ConflictInMappingEntry.
    static constexpr int kConflictInMappingEntry = 718;

    ThreadedServices();
    ~ThreadedServices() override;

    // Any thread: operations still queued, or one about to start its next
    // library call, return without doing anything or reporting.
    void Stop();

public slots:
    void Init();
    void AddPortMapping(const QString& ownAddress, int port);
    void RemovePortMapping(int port);

signals:
    void LinesReady(const QStringList& lines);

private:
    bool IsStopped() const;
    bool HasGateway() const;
    void FreeGateway();
    // Removes the mapping and logs the outcome into lines.
    void RemoveMapping(const QString& portText, QStringList& lines);
    void Report(const QStringList& lines);

    mutable QMutex m_stopMutex;
    bool m_stopped = false;
    // Filled by GetUPNPUrls: the control address and service type of the
    // router's first WAN connection service.
    std::unique_ptr<UPNPUrls> m_urls;
    std::unique_ptr<IGDdatas> m_data;
    bool m_haveGateway = false;
};
