#pragma once
// Hides the main window into the notification area when it is minimised and
// brings it back when the tray icon is clicked. Member of MainWindow, GUI
// thread only; the window is not owned and outlives this object.

#include <QObject>

class QMainWindow;

class Docking : public QObject
{
    Q_OBJECT

public:
    Docking(QMainWindow *window, QObject *parent = nullptr);

    // The window leaves the screen and the task bar; the tray icon stays.
    void hide();
    // Shows the window in its normal state (neither minimised, maximised nor
    // full screen) and makes it the active window.
    void restore();

private:
    QMainWindow *window;
};
