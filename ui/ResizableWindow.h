#pragma once

#include <QObject>

// A window whose position and size the size manager remembers.
class ResizableWindow : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual int GetX() const = 0;
    virtual int GetY() const = 0;
    virtual int GetWidth() const = 0;
    virtual int GetHeight() const = 0;
    virtual void SetPosition(int x, int y) = 0;
    virtual void SetSize(int width, int height) = 0;

signals:
    void WindowMoved(int x, int y);
    void WindowResized(int width, int height);
};

class QWidget;

// A top-level widget as a resizable window: forwards its move and resize events.
class WindowSizeProxy : public ResizableWindow {
public:
    explicit WindowSizeProxy(QWidget* window);

    int GetX() const override;
    int GetY() const override;
    int GetWidth() const override;
    int GetHeight() const override;
    void SetPosition(int x, int y) override;
    void SetSize(int width, int height) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_window;
};
