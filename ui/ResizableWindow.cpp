/*
 * Adapts a top-level QWidget to the ResizableWindow interface: the getters and setters pass
 * straight through to the widget's geometry, and an event filter installed on the widget turns its
 * move and resize events into WindowMoved and WindowResized.
 */
#include "ui/ResizableWindow.h"

#include <QEvent>
#include <QWidget>

WindowSizeProxy::WindowSizeProxy(QWidget* window) : ResizableWindow(window), m_window(window)
{
    // Installed here, so the signals flow for as long as the proxy exists.
    window->installEventFilter(this);
}

int WindowSizeProxy::GetX() const
{
    return m_window->x();
}

int WindowSizeProxy::GetY() const
{
    return m_window->y();
}

int WindowSizeProxy::GetWidth() const
{
    return m_window->width();
}

int WindowSizeProxy::GetHeight() const
{
    return m_window->height();
}

void WindowSizeProxy::SetPosition(int x, int y)
{
    m_window->move(x, y);
}

void WindowSizeProxy::SetSize(int width, int height)
{
    m_window->resize(width, height);
}

bool WindowSizeProxy::eventFilter(QObject* watched, QEvent* event)
{
    // A maximised or minimised window keeps the normal geometry it had.
    if (watched == m_window &&
        !(m_window->windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen))) {
        if (event->type() == QEvent::Move)
            emit WindowMoved(m_window->x(), m_window->y());
        else if (event->type() == QEvent::Resize)
            emit WindowResized(m_window->width(), m_window->height());
    }
    // Always false: the widget still receives every event, and the filter only listens.
    return false;
}
