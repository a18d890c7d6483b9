/*
 * Keeps a QString's UTF-8 bytes up to the first NUL, so "ab\0c" becomes "ab".
 */
#include "core/Value.h"

#include <QString>

Value::Value(const QString& s)
{
    const QByteArray utf8 = s.toUtf8();
    const qsizetype nul = utf8.indexOf('\0');
    m_bytes.assign(utf8.constData(), nul < 0 ? utf8.size() : nul);
}
