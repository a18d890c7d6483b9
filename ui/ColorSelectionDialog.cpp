/*
 * Builds a dialog with one button per colour setting listed by DefaultSettings. Each button shows
 * a swatch and the stored value, and opens a colour chooser that starts at that value. SetColor
 * writes the chosen colour to the settings at once, refreshes the button and, for window colours,
 * rebuilds the application palette. Reset writes every default, computed against the palette
 * captured at start-up, then applies the palette once. Close only rejects the dialog, since every
 * change is already stored.
 */
#include "ui/ColorSelectionDialog.h"

#include <QApplication>
#include <QColorDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/Settings.h"
#include "ui/DefaultSettings.h"

namespace {
// QT_TRANSLATE_NOOP only marks the strings for extraction; the lookup is translated when called,
// so the current language applies. A setting without a label falls back to "Colour".
QString Label(const QString& setting)
{
    static const QMap<QString, const char*> labels = {
        {"color_window_background", QT_TRANSLATE_NOOP("ColorSelectionDialog", "Window background")},
        {"color_window_text", QT_TRANSLATE_NOOP("ColorSelectionDialog", "Window text")},
        {"color_input_background", QT_TRANSLATE_NOOP("ColorSelectionDialog", "Input background")},
        {"color_input_text", QT_TRANSLATE_NOOP("ColorSelectionDialog", "Input text")},
        {"color_button_background", QT_TRANSLATE_NOOP("ColorSelectionDialog", "Button background")},
        {"color_button_text", QT_TRANSLATE_NOOP("ColorSelectionDialog", "Button text")},
        {"color_transfer_queued", QT_TRANSLATE_NOOP("ColorSelectionDialog", "Queued transfers")},
        {"color_transfer_complete", QT_TRANSLATE_NOOP("ColorSelectionDialog", "Complete transfers")},
        {"color_transfer_in_progress", QT_TRANSLATE_NOOP("ColorSelectionDialog", "Transfers in progress")},
        {"color_transfer_failed", QT_TRANSLATE_NOOP("ColorSelectionDialog", "Failed transfers")},
        {"color_transfer_other", QT_TRANSLATE_NOOP("ColorSelectionDialog", "Other transfers")},
        {"color_chat_username", QT_TRANSLATE_NOOP("ColorSelectionDialog", "Chat user names")},
        {"color_chat_timestamp", QT_TRANSLATE_NOOP("ColorSelectionDialog", "Chat time stamps")},
        {"color_chat_status", QT_TRANSLATE_NOOP("ColorSelectionDialog", "Chat status lines")},
    };
    return QCoreApplication::translate("ColorSelectionDialog", labels.value(setting, "Colour"));
}

// Drawing a 27 by 15 rectangle with the one-pixel pen covers pixels 0 to 27 and 0 to 15, a frame
// just inside the 28 by 16 pixmap.
QIcon Swatch(const QColor& color)
{
    QPixmap pixmap(28, 16);
    pixmap.fill(color);
    QPainter painter(&pixmap);
    painter.setPen(Qt::black);
    painter.drawRect(0, 0, pixmap.width() - 1, pixmap.height() - 1);
    return QIcon(pixmap);
}
}  // namespace

ColorSelectionDialog::ColorSelectionDialog(const QPalette& startPalette, QWidget* parent)
    : QDialog(parent), m_startPalette(startPalette)
{
    setObjectName(QStringLiteral("colorSelectionDialog"));
    setWindowTitle(tr("Select Application Colors"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    for (const char* name : DefaultSettings::ColorSettings()) {
        const QString setting = QString::fromLatin1(name);
        auto* button = new QPushButton;
        // The button is identified by its setting name.
        button->setObjectName(setting);
        button->setAccessibleName(Label(setting));
        // The setting is captured by value and read at click time, so the chooser starts at the
        // stored colour even after a reset.
        connect(button, &QPushButton::clicked, this, [this, setting] {
            const QColor chosen = QColorDialog::getColor(QColor::fromString(GetSetting(setting.toLatin1().constData())),
                                                         this, Label(setting));
            // A cancelled chooser returns an invalid colour, which changes nothing.
            if (chosen.isValid())
                SetColor(setting, chosen);
        });
        m_buttons.insert(setting, button);
        form->addRow(Label(setting), button);
        // The button must already be in m_buttons, because ShowColor looks it up there.
        ShowColor(setting);
    }
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    QPushButton* reset = buttons->addButton(tr("&Reset to Defaults"), QDialogButtonBox::ResetRole);
    reset->setObjectName(QStringLiteral("resetButton"));
    connect(reset, &QPushButton::clicked, this, &ColorSelectionDialog::ResetToDefaults);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

void ColorSelectionDialog::SetColor(const QString& setting, const QColor& color)
{
    const QByteArray name = setting.toLatin1();
    // The colour is stored as its name without alpha, so pure red becomes "#ff0000".
    SetSetting(name.constData(), Value(color.name()));
    ShowColor(setting);
    // Other colours, such as the chat colours, are read where they are used and need no palette
    // rebuild.
    if (DefaultSettings::IsWindowColor(name.constData()))
        ApplyPalette();
}

void ColorSelectionDialog::ResetToDefaults()
{
    for (const char* name : DefaultSettings::ColorSettings()) {
        // Defaults come from the start-up palette, so the window colours return to the values the
        // application began with.
        SetSetting(name, Value(DefaultSettings::ColorDefault(name, m_startPalette)));
        ShowColor(QString::fromLatin1(name));
    }
    ApplyPalette();
}

void ColorSelectionDialog::ShowColor(const QString& setting)
{
    // Every setting passed here has a button from the constructor's loop; an unknown name would
    // yield null.
    QPushButton* button = m_buttons.value(setting);
    const QString value = GetSetting(setting.toLatin1().constData());
    button->setIcon(Swatch(QColor::fromString(value)));
    button->setText(value);
}

void ColorSelectionDialog::ApplyPalette()
{
    // Starting from the current palette keeps the roles that ApplyWindowColors does not set.
    QPalette palette = QApplication::palette();
    DefaultSettings::ApplyWindowColors(palette);
    QApplication::setPalette(palette);
}
