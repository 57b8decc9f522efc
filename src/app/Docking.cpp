/*
 * Hides and shows the main window it is given.
 */
#include "app/Docking.h"

#include <QMainWindow>

Docking::Docking(QMainWindow *window, QObject *parent) : QObject(parent), window(window) {}

void Docking::hide()
{
    window->hide();
}

void Docking::restore()
{
    window->setWindowState(window->windowState() &
                           ~(Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
    window->showNormal();
    window->raise();
    // Raising alone would not give the window the keyboard focus.
    window->activateWindow();
}
