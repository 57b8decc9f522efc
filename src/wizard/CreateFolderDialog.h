#pragma once
// Asks for the name of a new cloud folder, to be created below the folder
// chosen in CloudPathDialog. Any name the cloud service takes for one folder
// is accepted: blanks, punctuation and every script; only separators and the
// names "." and ".." are refused. GUI thread; CloudPathDialog runs it modally
// and destroys it.

#include <QDialog>
#include <QString>

namespace Ui {
class CreateFolderDialog;
}

class CreateFolderDialog : public QDialog
{
    Q_OBJECT

public:
    explicit CreateFolderDialog(QWidget *parent = nullptr);
    ~CreateFolderDialog() override;

    // The text last typed; empty when nothing was typed.
    QString folderName() const { return typedName; }

    // A name that makes exactly one new folder where it is created: not
    // empty, neither "." nor "..", no "/" and no "\\".
    static bool isPlainName(const QString &name);

private slots:
    void on_lineEditFolderName_textChanged(const QString &folderName);

private:
    Ui::CreateFolderDialog *ui;
    QString typedName;
};
