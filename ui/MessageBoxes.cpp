#include "ui/MessageBoxes.h"

#include <QApplication>

#include "ui/FocusWidget.h"

namespace {
MessageBoxes::Answerer& TestAnswerer()
{
    static MessageBoxes::Answerer answerer;
    return answerer;
}
}  // namespace

namespace MessageBoxes {
QMessageBox* Inform(QWidget* parent, const QString& title, const QString& text, const QString& objectName)
{
    auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
    box->setObjectName(objectName);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    // It blocks its parent: the keys must come to it, also where no window
    // manager hands the focus on.
    box->activateWindow();
    ReturnKeysOnClose(box);
    return box;
}

bool AskYesNo(QWidget* parent, const QString& title, const QString& text)
{
    if (TestAnswerer())
        return TestAnswerer()(title, text);
    const bool yes = QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
        QMessageBox::Yes;
    if (parent && !QApplication::activeWindow())
        parent->window()->activateWindow();
    return yes;
}

void SetTestAnswerer(Answerer answerer)
{
    TestAnswerer() = std::move(answerer);
}
}  // namespace MessageBoxes
