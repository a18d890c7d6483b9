#pragma once

#include <QObject>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

#include "core/Item.h"
#include "core/Value.h"

// This client's place in the distributed search tree: parent, level, branch
// root ("group leader"), children and whether it can take more children.
class DNetManager : public QObject
{
    Q_OBJECT

public:
    // Declares the manager's part of the schema.
    DNetManager();
    ~DNetManager() override;

    // "dnet_global" state: each named item holds its value in one connected
    // "dnet_value" item, exactly as the settings do.
    static ItemPtr GetValueItem(const char* name);
    static QString GetValue(const char* name);
    static bool HasValue(const char* name);
    static void SetValue(const char* name, const Value& value);
    static void ClearValue(const char* name);

    // The own level; unset means none (-1 on the wire).
    static std::optional<qint32> Level();

    // The can-parent decision, pure. Capacity = ((uploadSpeed * 10) / 1024) /
    // ratio with every division truncating toward zero.
    struct CanParentDecision {
        bool belowMinimum = false;  // upload speed below minSpeed * 1024
        qint64 capacity = 0;        // valid unless belowMinimum
        bool canParent = false;
    };
    static CanParentDecision DecideCanParent(qint64 uploadSpeed, qint32 minSpeed, qint32 ratio, qint64 children);

    // Subtree depth from the children's reported depths: the largest depth + 1,
    // 0 without any report. Saturates instead of wrapping.
    static quint32 ComputeChildDepth(const std::vector<quint32>& reportedDepths);

private:
};

extern DNetManager* dnetManager;
