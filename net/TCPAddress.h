#pragma once

#include <QtGlobal>

#include <utility>

// A peer's address as carried in address replies and possible-parent lists:
// (IPv4 address as uint32, port as int32), 8 bytes, no count.
using TCPAddress = std::pair<quint32, qint32>;
