#include "wizard/CreateFolderDialog.h"

#include "core/PathGuard.h"
#include "ui_CreateFolderDialog.h"

#include <QPushButton>
#include <QRegularExpressionValidator>

CreateFolderDialog::CreateFolderDialog(QWidget *parent) : QDialog(parent), ui(new Ui::CreateFolderDialog)
{
    ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    // The mask's "N" and "n" admit any letter in this toolkit version; the
    // name is meant to be ASCII letters and digits. Blanks are the mask's
    // unfilled places.
    ui->lineEditFolderName->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[A-Za-z0-9 ]*")), ui->lineEditFolderName));
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

CreateFolderDialog::~CreateFolderDialog()
{
    delete ui;
}

bool CreateFolderDialog::isPlainName(const QString &name)
{
    return !name.contains(QLatin1Char('/')) && PathGuard::isSafeRelativePath(name);
}

void CreateFolderDialog::on_lineEditFolderName_textChanged(const QString &folderName)
{
    typedName = folderName;
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(isPlainName(folderName));
}
