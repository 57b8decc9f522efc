#pragma once
// The line under a vault password field that appears while the text holds
// characters outside Latin-1: the vault's key derivation reads each of them
// as "?", so two such passwords can open the same vault. The derivation
// stays (stored vaults depend on it); the user is told where the password is
// typed. The line is made on first need, with the field, in the field's place
// in its layout. GUI thread.

#include "vault/VaultAPI.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QVBoxLayout>

inline void showVaultPasswordHint(QLineEdit *field, const QString &password)
{
    const bool lossy = !vapiPasswordKeepsEveryCharacter(password.toUtf8().constData());
    const QString hintName = field->objectName() + QStringLiteral("Hint");
    QWidget *around = field->parentWidget();
    auto *hint = around ? around->findChild<QLabel *>(hintName) : nullptr;
    if (!hint) {
        QLayout *layout = around ? around->layout() : nullptr;
        if (!lossy || !layout)
            return;
        auto *holder = new QWidget(around);
        auto *column = new QVBoxLayout(holder);
        column->setContentsMargins(0, 0, 0, 0);
        delete layout->replaceWidget(field, holder);
        column->addWidget(field);
        hint = new QLabel(holder);
        hint->setObjectName(hintName);
        hint->setWordWrap(true);
        hint->setText(QCoreApplication::translate(
            "VaultPasswordHint",
            "Characters outside Latin-1 all count as \"?\" in a vault password, which makes it weaker."));
        column->addWidget(hint);
    }
    hint->setVisible(lossy);
}
