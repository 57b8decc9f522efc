/*
 * Stores each change of the typed text and enables OK only when isPlainName accepts it, so after a
 * refused edit the OK button cannot be pressed.
 */
#include "wizard/CreateFolderDialog.h"

#include "ui_CreateFolderDialog.h"

#include <QPushButton>

CreateFolderDialog::CreateFolderDialog(QWidget *parent) : QDialog(parent), ui(new Ui::CreateFolderDialog)
{
    // Also connects on_lineEditFolderName_textChanged by its name; renaming the field or the slot
    // breaks that link without a compile error.
    ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

CreateFolderDialog::~CreateFolderDialog()
{
    delete ui;
}

bool CreateFolderDialog::isPlainName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

void CreateFolderDialog::on_lineEditFolderName_textChanged(const QString &folderName)
{
    typedName = folderName;
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(isPlainName(folderName));
}
