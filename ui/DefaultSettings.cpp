/*
 * Holds the default value of each setting in three tables: window colours taken from a palette
 * role, fixed colours given as red, green and blue, and plain text values. Write stores all of
 * them. ColorSettings and ColorDefault expose the colour settings by name. ApplyWindowColors
 * copies the stored window colours back into a palette.
 */
#include "ui/DefaultSettings.h"

#include <QColor>
#include <QPalette>

#include "core/Settings.h"

namespace {
struct WindowColor {
    const char* setting;
    QPalette::ColorRole role;
};
// Six settings, each tied to the palette role whose colour it holds.
const WindowColor kWindowColors[] = {
    {"color_window_background", QPalette::Window}, {"color_window_text", QPalette::WindowText},
    {"color_input_background", QPalette::Base},    {"color_input_text", QPalette::Text},
    {"color_button_background", QPalette::Button}, {"color_button_text", QPalette::ButtonText},
};

struct FixedColor {
    const char* setting;
    int red, green, blue;
};
const FixedColor kFixedColors[] = {
    {"color_transfer_queued", 51, 102, 255},   {"color_transfer_complete", 0, 100, 0},
    {"color_transfer_in_progress", 0, 0, 255}, {"color_transfer_failed", 255, 10, 71},
    {"color_transfer_other", 0, 0, 0},         {"color_chat_username", 0, 51, 255},
    {"color_chat_timestamp", 0, 102, 255},     {"color_chat_status", 51, 153, 51},
};

struct TextSetting {
    const char* setting;
    const char* value;
};
const TextSetting kTextSettings[] = {
    {"minimize_to_tray", "yes"},
    {"expand_new_shares", "yes"},
    {"chat_timestamps", "activity_based"},
    {"log_room_chat", "yes"},
    {"log_private_chat", "yes"},
    // Where the server and the web pages are is ours to choose; empty
    // addresses switch the feature off.
    {"server_host", "localhost"},
    {"server_port", "2242"},
    {"update_check_url", ""},
    {"account_page_url", ""},
    {"port_test_url", ""},
};
}  // namespace

namespace DefaultSettings {
void Write(const QPalette& palette)
{
    for (const TextSetting& s : kTextSettings)
        SetSetting(s.setting, Value(s.value));
    for (const char* setting : ColorSettings())
        SetSetting(setting, Value(ColorDefault(setting, palette)));
}

// Fourteen names: the six window colours, then the eight fixed ones.
QList<const char*> ColorSettings()
{
    QList<const char*> names;
    for (const WindowColor& c : kWindowColors)
        names << c.setting;
    for (const FixedColor& c : kFixedColors)
        names << c.setting;
    return names;
}

// Names are compared by content, so any equal string matches. For the fixed colour 0, 100, 0 the
// result is "#006400", and an unknown name gives an empty string.
QString ColorDefault(const char* setting, const QPalette& startPalette)
{
    const QByteArray name(setting);
    for (const WindowColor& c : kWindowColors)
        if (name == c.setting)
            return startPalette.color(c.role).name();
    for (const FixedColor& c : kFixedColors)
        if (name == c.setting)
            return QColor(c.red, c.green, c.blue).name();
    return QString();
}

bool IsWindowColor(const char* setting)
{
    const QByteArray name(setting);
    for (const WindowColor& c : kWindowColors)
        if (name == c.setting)
            return true;
    return false;
}

void ApplyWindowColors(QPalette& palette)
{
    for (const WindowColor& c : kWindowColors) {
        // A stored value that is not a valid colour leaves that role as the palette already had
        // it.
        const QColor color = QColor::fromString(GetSetting(c.setting));
        if (color.isValid())
            palette.setColor(c.role, color);
    }
}
}  // namespace DefaultSettings
