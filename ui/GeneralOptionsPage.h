#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;

// Options > General: tray, browsing, chat time stamps, colours and chat logs.
class GeneralOptionsPage : public QWidget {
    Q_OBJECT
public:
    explicit GeneralOptionsPage(QWidget* parent = nullptr);

    void ShowSettings();

    QComboBox* TimestampCombo() const { return m_timestamps; }

signals:
    void ColorsRequested();
    void MinimizeToTrayChanged(bool on);

private:
    QCheckBox* m_tray;
    QCheckBox* m_expand;
    QComboBox* m_timestamps;
    QCheckBox* m_logRooms;
    QCheckBox* m_logPrivate;
};
