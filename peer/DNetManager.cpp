#include "peer/DNetManager.h"

#include <algorithm>
#include <limits>

#include "core/Data.h"
#include "peer/DNetSchema.h"

DNetManager* dnetManager = nullptr;

DNetManager::DNetManager()
{
    DNetSchema::Create();
}

DNetManager::~DNetManager() = default;

ItemPtr DNetManager::GetValueItem(const char* name)
{
    return d.GetType("dnet_global")->GetItem(Value(name))["dnet_value"];
}

QString DNetManager::GetValue(const char* name)
{
    return GetValueItem(name).AsString();
}

bool DNetManager::HasValue(const char* name)
{
    return bool(GetValueItem(name));
}

void DNetManager::SetValue(const char* name, const Value& value)
{
    ItemPtr global = d.GetType("dnet_global")->GetItem(Value(name));
    global += d.GetType("dnet_value")->GetItem(value);
}

void DNetManager::ClearValue(const char* name)
{
    d.GetType("dnet_global")->GetItem(Value(name)).Disconnect("dnet_value");
}

std::optional<qint32> DNetManager::Level()
{
    const ItemPtr level = GetValueItem("dnet_level");
    if (!level)
        return std::nullopt;
    return qint32(level.AsInt());
}

DNetManager::CanParentDecision DNetManager::DecideCanParent(qint64 uploadSpeed, qint32 minSpeed, qint32 ratio,
                                                            qint64 children)
{
    CanParentDecision decision;
    // 64-bit throughout: minSpeed * 1024 and uploadSpeed * 10 overflow 32 bits.
    if (uploadSpeed < qint64(minSpeed) * 1024) {
        decision.belowMinimum = true;
        return decision;
    }
    // A ratio of zero or below would divide by zero or give a negative
    // capacity: no children then.
    if (ratio <= 0)
        return decision;
    const qint64 speed = std::min<qint64>(uploadSpeed, std::numeric_limits<qint64>::max() / 10);
    decision.capacity = ((speed * 10) / 1024) / ratio;
    decision.canParent = decision.capacity > children;
    return decision;
}

quint32 DNetManager::ComputeChildDepth(const std::vector<quint32>& reportedDepths)
{
    quint32 depth = 0;
    for (quint32 reported : reportedDepths) {
        const quint32 below = reported == std::numeric_limits<quint32>::max() ? reported : reported + 1;
        depth = std::max(depth, below);
    }
    return depth;
}
