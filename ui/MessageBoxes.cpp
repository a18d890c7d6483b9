#include "ui/MessageBoxes.h"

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
    return box;
}

bool AskYesNo(QWidget* parent, const QString& title, const QString& text)
{
    if (TestAnswerer())
        return TestAnswerer()(title, text);
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

void SetTestAnswerer(Answerer answerer)
{
    TestAnswerer() = std::move(answerer);
}
}  // namespace MessageBoxes
