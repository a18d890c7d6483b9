#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

class QWidget;

// Boxes that never hold up a headless run or a test: information boxes are
// shown without blocking, and a test can answer questions itself.
namespace MessageBoxes {
// Shows an information box and returns at once; the box deletes itself.
QMessageBox* Inform(QWidget* parent, const QString& title, const QString& text, const QString& objectName = {});

// Asks a Yes/No question, No being the default.
bool AskYesNo(QWidget* parent, const QString& title, const QString& text);

// Test hook: while set, AskYesNo shows nothing and returns its answer. Each
// call receives the question's title and text.
using Answerer = std::function<bool(const QString& title, const QString& text)>;
void SetTestAnswerer(Answerer answerer);
}  // namespace MessageBoxes
