#pragma once

#include <QObject>

#include <vector>

#include "core/ItemSet.h"
#include "core/Value.h"

class QTimer;

// Takes closed searches out of the graph: a search's answers go a slice at a
// time, so that tens of thousands of results never stall the loop; then the
// searches themselves, then the graph is swept of what became unreachable.
class SearchSweeper : public QObject {
    Q_OBJECT
public:
    explicit SearchSweeper(QObject* parent = nullptr);

    // The searches ("search_request" items) stop taking answers at once: they
    // lose their text, which no result matches.
    void Sweep(const ItemSet& requests);
    bool IsSweeping() const { return !m_requests.empty(); }

signals:
    // Everything handed over so far is gone and the graph has been swept.
    void Swept();

private:
    void Slice();

    // The searches by value (their tokens): looked up again at every slice,
    // so that one removed meanwhile is never touched.
    std::vector<Value> m_requests;
    QTimer* m_timer;
};
