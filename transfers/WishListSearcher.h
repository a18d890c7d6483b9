#pragma once

#include <QObject>

class QTimer;

// Re-sends the enabled wish-list searches one at a time, in alphabetical
// turns, at the interval the server prescribes. Idle until the server has
// sent that interval.
class WishListSearcher : public QObject {
    Q_OBJECT
public:
    explicit WishListSearcher(QObject* parent = nullptr);

    // The running period in ms; 0 while idle.
    int Interval() const;

public slots:
    void OnWishListWait(uint seconds);
    void OnSearchTimerTimeout();

private:
    QTimer* m_timer;
};

extern WishListSearcher* wishListSearcher;
