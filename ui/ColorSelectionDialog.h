#pragma once

#include <QDialog>
#include <QMap>
#include <QPalette>

class QPushButton;

// "Select Application Colors": one row per colour setting. A change is
// written at once; the six window colours also repaint the application.
class ColorSelectionDialog : public QDialog {
    Q_OBJECT
public:
    // startPalette: the palette in use at start-up, whose colours are the
    // window colours' defaults.
    explicit ColorSelectionDialog(const QPalette& startPalette, QWidget* parent = nullptr);

    // What choosing a colour in a row does (the row's button opens a colour chooser).
    void SetColor(const QString& setting, const QColor& color);
    void ResetToDefaults();
    QPushButton* ButtonFor(const QString& setting) const { return m_buttons.value(setting); }

private:
    void ShowColor(const QString& setting);
    void ApplyPalette();

    QPalette m_startPalette;
    QMap<QString, QPushButton*> m_buttons;
};
