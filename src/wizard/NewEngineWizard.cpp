// The wizard's construction, its location lists and every slot that writes a
// field of the record being built.

#include "wizard/NewEngineWizard.h"

#include "core/JobRecord.h"
#include "core/LocationIcons.h"
#include "core/SystemIdentity.h"
#include "core/USB.h"
#include "remote/cloud/CloudStorageConnection.h"
#include "ui_NewEngineWizard.h"
#include "wizard/ElidedLabel.h"
#include "wizard/ScheduleEditor.h"
#include "wizard/SelectableTreeView.h"
#include "wizard/StandardFolders.h"
#include "wizard/VaultPasswordHint.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QValidator>

#include <algorithm>

namespace {

const char *const DefaultPatterns = ".SYNC|.TRASHBIN|._.*|.DS_Store|thumbs.db|desktop.ini|*.tmp|*.temp|~*";
const char *const SourceCodePatterns =
    ".SYNC|.TRASHBIN|._.*|.DS_Store|thumbs.db|desktop.ini|*.tmp|*.temp|~*|*.o|*.obj";

// The icons are resources of the application; a wizard built without them
// shows its lists without icons.
QIcon locationChoiceIcon(int kind)
{
    const QString path = locationIcon(kind);
    return !path.isEmpty() && QFile::exists(path) ? QIcon(path) : QIcon();
}

struct SourceChoice
{
    const char *text;
    int kind;
};

const SourceChoice SourceChoices[] = {
    {"Local folder", LocationKind::LocalFolder}, {"My Documents", LocationKind::Documents},
    {"My Pictures", LocationKind::Pictures},     {"My Movies", LocationKind::Movies},
    {"My Music", LocationKind::Music},           {"Home folder", LocationKind::HomeFolder},
    {"Source folder", LocationKind::SourceCode}};

using EditField = QLineEdit *Ui_NewEngineWizard::*;

struct OptionField
{
    int key; // 0 ends the list
    EditField edit;
};

// One row per destination kind the wizard knows (the page of destWidget
// that holds it comes from the shared kind table): where its path comes from (none: an empty path), which
// line edits fill which options, and whether it starts manually. A kind is listed in cbDestination, in this
// order, when it is offered.
struct DestinationChoice
{
    const char *text;
    int locationKind;
    int destinationKind;
    EditField path;
    OptionField options[5];
    bool driveSerial; // option 1 from the chosen flash drive
    bool manual;      // rbManual instead of rbAutomatic
};

const DestinationChoice DestinationChoices[] = {
    {"Local folder",
     LocationKind::LocalFolder,
     DestinationKind::LocalFolder,
     &Ui_NewEngineWizard::leDestination,
     {{0, nullptr}},
     false,
     false},
    {"NAS Server",
     LocationKind::NasServer,
     DestinationKind::SmbShare,
     nullptr,
     {{DestinationOption::ServerName, &Ui_NewEngineWizard::leServername},
      {DestinationOption::ShareName, &Ui_NewEngineWizard::leSharename},
      {DestinationOption::UserName, &Ui_NewEngineWizard::leUsername},
      {DestinationOption::Password, &Ui_NewEngineWizard::lePassword},
      {0, nullptr}},
     false,
     false},
    {"Flash drive",
     LocationKind::FlashDrive,
     DestinationKind::FlashDrive,
     &Ui_NewEngineWizard::leFlashDrive,
     {{0, nullptr}},
     true,
     true},
    {"Dropbox",
     LocationKind::Dropbox,
     DestinationKind::Dropbox,
     &Ui_NewEngineWizard::leCloudDestinationPath,
     {{0, nullptr}},
     false,
     false},
    {"Coffrex",
     LocationKind::Vault,
     DestinationKind::Vault,
     &Ui_NewEngineWizard::leVaultPath,
     {{DestinationOption::Password, &Ui_NewEngineWizard::leVaultPassword}, {0, nullptr}},
     false,
     false},
    {"Network peer",
     LocationKind::NetworkPeer,
     DestinationKind::NetworkPeer,
     nullptr,
     {{DestinationOption::Broker, &Ui_NewEngineWizard::leBroker},
      {DestinationOption::GroupId, &Ui_NewEngineWizard::leId},
      {DestinationOption::GroupKey, &Ui_NewEngineWizard::leKey},
      {0, nullptr}},
     false,
     false},
    {"Google Drive",
     LocationKind::GoogleDrive,
     DestinationKind::GoogleDrive,
     &Ui_NewEngineWizard::leCloudDestinationPath,
     {{0, nullptr}},
     false,
     false},
    {"OneDrive",
     LocationKind::OneDrive,
     DestinationKind::OneDrive,
     &Ui_NewEngineWizard::leCloudDestinationPath,
     {{0, nullptr}},
     false,
     false},
};

// The page of destWidget that shows a destination kind.
int pageOf(int destinationKind)
{
    const JobRecord::DestinationKindRow *row = JobRecord::destinationKind(destinationKind);
    return row ? row->wizardPage : -1;
}

const DestinationChoice *destinationChoice(int locationKind)
{
    for (const DestinationChoice &row : DestinationChoices) {
        if (row.locationKind == locationKind)
            return &row;
    }
    return nullptr;
}

// The kinds whose back end and pass exist in this build.
QList<int> &offeredKinds()
{
    static QList<int> kinds{LocationKind::LocalFolder, LocationKind::NasServer, LocationKind::FlashDrive,
                            LocationKind::Dropbox, LocationKind::Vault};
    return kinds;
}

// The job name becomes a folder below the jobs folder: typing a separator is
// refused, "." and ".." can be typed on the way to a longer name but never
// complete the page.
class JobNameValidator : public QValidator
{
public:
    using QValidator::QValidator;
    State validate(QString &input, int &) const override
    {
        if (input.isEmpty() || StandardFolders::isJobName(input))
            return Acceptable;
        if (input == QLatin1String(".") || input == QLatin1String(".."))
            return Intermediate;
        return Invalid;
    }
};

QString defaultSourcePath(int kind, const QString &jobName)
{
    switch (kind) {
    case LocationKind::LocalFolder:
    case LocationKind::SourceCode: {
        const QString folder = StandardFolders::jobFolder(jobName);
        return folder.isEmpty() ? StandardFolders::jobsFolder() : folder;
    }
    case LocationKind::Pictures:
        return StandardFolders::pictures();
    case LocationKind::Movies:
        return StandardFolders::movies();
    case LocationKind::Music:
        return StandardFolders::music();
    case LocationKind::HomeFolder:
        return StandardFolders::home();
    default:
        return StandardFolders::documents();
    }
}

bool followsJobName(int sourceKind)
{
    return sourceKind == LocationKind::LocalFolder || sourceKind == LocationKind::SourceCode;
}

} // namespace

QList<int> NewEngineWizard::offeredDestinations()
{
    return offeredKinds();
}

void NewEngineWizard::setOfferedDestinations(const QList<int> &locationKinds)
{
    offeredKinds() = locationKinds;
}

NewEngineWizard::NewEngineWizard(QWidget *parent) : QDialog(parent), ui(new Ui::NewEngineWizard)
{
    ui->setupUi(this);
    // Before the lists are filled: choosing a destination checks its trigger button.
    schedule = new ScheduleEditor(
        ScheduleEditor::of(ui.get()), &entry, [this] { updateNavigation(); }, this);
    for (QSpinBox *versions : {ui->sbSourceVersions, ui->sbDestinationVersions, ui->sbDestinationVersions_2})
        versions->setRange(JobRecord::MinVersions, JobRecord::MaxVersions);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setUpHelpButton();
    ui->leName->setValidator(new JobNameValidator(ui->leName));

    fillLocationLists();

    ui->mainWidget->setCurrentIndex(0);
    updateNavigation();

    ui->leSource->setText(StandardFolders::jobsFolder());
    updateFileTreeRoot();

    ui->cbKeepVersionsOnSource->setEnabled(ui->cbAllowChangesBackToSource->isChecked());
    ui->sbSourceVersions->setEnabled(ui->cbAllowChangesBackToSource->isChecked());
    ui->lbVersionsOnSource->setEnabled(ui->cbAllowChangesBackToSource->isChecked());
    ui->cbKeepVersionsOnDestination->setEnabled(ui->cbAllowDeletionsOnDestination->isChecked());
    ui->sbDestinationVersions->setEnabled(ui->cbAllowDeletionsOnDestination->isChecked());
    ui->lbVersionsOnDestination->setEnabled(ui->cbAllowDeletionsOnDestination->isChecked());

    entry.id = QUuid::createUuid();
    entry.sourcePath = ui->leSource->text();
    entry.sourceOptions.clear();
    entry.allowChangesBackToSource = ui->cbAllowChangesBackToSource->isChecked();
    entry.allowDeletionsOnDestination = ui->cbAllowDeletionsOnDestination->isChecked();
    entry.keepVersionsOnSource = ui->cbKeepVersionsOnSource->isChecked();
    entry.keepVersionsOnDestination = ui->cbKeepVersionsOnDestination->isChecked();
    entry.excludePatterns = ui->cbExcludePaterns->isChecked();
    entry.excludeFilesAndFolders = ui->cbExcludeFilesAndFolders->isChecked();
    entry.sourceVersions = ui->sbSourceVersions->value();
    entry.destinationVersions = ui->sbDestinationVersions->value();
    entry.trigger = SyncTrigger::Automatic;
    entry.weekdays = 0;
    entry.reserved = 0;
    entry.intervalMinutes = ui->sbInterval->value();
    entry.minute = ui->sbMinutes_1->value();
    entry.hour = ui->sbHours_2->value();
    entry.amPm = ui->cbAMPM_2->currentIndex();

    fillFlashDrives(QString());
    connect(USB::instance(), &USB::driveChanged, this, &NewEngineWizard::onDriveChanged);

    ui->scheduleWidget->setCurrentIndex(0);
    ui->intervalWidget->setCurrentIndex(0);
    ui->destWidget->setCurrentIndex(0);
    ui->srcWidget->setCurrentIndex(0);
    ui->rbAutomatic->setChecked(true);
    ui->leName->setFocus();

    ui->btnCloudDestinationPath->setEnabled(entry.destinationOption(DestinationOption::Authorised).toBool());

    ui->leId->setText(generateId());
    ui->leKey->setText(generateId());
    updateInvitationCode();
    updateNavigation();
}

NewEngineWizard::~NewEngineWizard() = default;

// The button is flat and frameless and shows only its icon, a resource of the
// application: where that is not loaded it would be blank and invisible, so
// it shows a question mark instead.
void NewEngineWizard::setUpHelpButton()
{
    if (ui->btnHelp->icon().pixmap(ui->btnHelp->iconSize()).isNull())
        ui->btnHelp->setText(QStringLiteral("?"));
    ui->btnHelp->setToolTip(tr("Help"));
}

void NewEngineWizard::fillLocationLists()
{
    ui->cbSource->clear();
    for (const SourceChoice &row : SourceChoices)
        ui->cbSource->addItem(locationChoiceIcon(row.kind), QString::fromLatin1(row.text), row.kind);
    ui->cbDestination->clear();
    for (const DestinationChoice &row : DestinationChoices) {
        if (offeredKinds().contains(row.locationKind))
            ui->cbDestination->addItem(locationChoiceIcon(row.locationKind), QString::fromLatin1(row.text),
                                       row.locationKind);
    }
}

int NewEngineWizard::currentSourceKind() const
{
    const int index = ui->cbSource->currentIndex();
    return index < 0 ? 0 : ui->cbSource->itemData(index).toInt();
}

int NewEngineWizard::currentDestinationKind() const
{
    const int index = ui->cbDestination->currentIndex();
    return index < 0 ? 0 : ui->cbDestination->itemData(index).toInt();
}

QString NewEngineWizard::currentDriveSerial() const
{
    return ui->cbFlashDrive->currentData().toString();
}

// Options and paths belong to the page of the chosen destination; a field of
// another page (filled by a drop, or left over from an earlier choice) never
// reaches the record. Choosing a destination reads its page afresh.
void NewEngineWizard::setDestinationOption(int page, int key, const QString &value)
{
    if (ui->destWidget->currentIndex() == page)
        entry.destinationOptions.insert(key, value);
}

void NewEngineWizard::setDestinationPath(int page, const QString &value)
{
    if (ui->destWidget->currentIndex() == page)
        entry.destinationPath = value;
}

void NewEngineWizard::on_cbSource_currentIndexChanged(int index)
{
    const int kind = index < 0 ? 0 : ui->cbSource->itemData(index).toInt();
    entry.locationKind = kind;
    entry.sourceOptions.clear();
    entry.sourcePath = defaultSourcePath(kind, ui->leName->text());
    ui->leExcludePatherns->setText(
        QString::fromLatin1(kind == LocationKind::SourceCode ? SourceCodePatterns : DefaultPatterns));
    ui->srcWidget->setCurrentIndex(kind == LocationKind::LockedFolder ? 1 : 0);
    ui->leSource->setText(entry.sourcePath);
    updateFileTreeRoot();
}

void NewEngineWizard::on_cbDestination_currentIndexChanged(int index)
{
    entry.destinationOptions.clear();
    const int kind = index < 0 ? 0 : ui->cbDestination->itemData(index).toInt();
    if (const DestinationChoice *row = destinationChoice(kind)) {
        entry.locationKind = kind;
        entry.destinationKind = row->destinationKind;
        entry.destinationPath = row->path ? (ui.get()->*row->path)->text() : QString();
        for (const OptionField *field = row->options; field->key != 0; ++field)
            entry.destinationOptions.insert(field->key, (ui.get()->*field->edit)->text());
        if (row->driveSerial)
            entry.destinationOptions.insert(DestinationOption::DriveSerial, currentDriveSerial());
        (row->manual ? ui->rbManual : ui->rbAutomatic)->setChecked(true);
        ui->destWidget->setCurrentIndex(pageOf(row->destinationKind));
        restoreCloudSignIn();
    }
    updateNavigation();
}

// The list is sorted by what it shows, so its order does not depend on the
// order the drives arrived in. A drive the user chose stays chosen while it is
// present; when it leaves, nothing is chosen rather than another drive.
void NewEngineWizard::fillFlashDrives(const QString &keepSerial)
{
    struct Drive
    {
        QString text, mountPoint, serial;
    };
    QList<Drive> drives;
    const QHash<QString, QString> table = USB::drives();
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        drives.append({it.value().section(QLatin1Char('/'), -2, -2), it.value(), it.key()});
    std::sort(drives.begin(), drives.end(), [](const Drive &a, const Drive &b) {
        if (a.text != b.text)
            return a.text < b.text;
        if (a.mountPoint != b.mountPoint)
            return a.mountPoint < b.mountPoint;
        return a.serial < b.serial;
    });

    {
        const QSignalBlocker blocker(ui->cbFlashDrive);
        ui->cbFlashDrive->clear();
        ui->cbFlashDrive->addItem(tr("select drive"), QString());
        for (const Drive &drive : drives)
            ui->cbFlashDrive->addItem(drive.text, drive.serial);
        int index = 0;
        if (!keepSerial.isEmpty())
            index = std::max(0, ui->cbFlashDrive->findData(keepSerial));
        else if (!drives.isEmpty())
            index = 1;
        ui->cbFlashDrive->setCurrentIndex(index);
    }
    applyFlashDriveChoice();
}

void NewEngineWizard::applyFlashDriveChoice()
{
    if (currentDestinationKind() == LocationKind::FlashDrive) {
        entry.destinationPath = ui->leFlashDrive->text();
        entry.destinationOptions.insert(DestinationOption::DriveSerial, currentDriveSerial());
    }
}

void NewEngineWizard::onDriveChanged()
{
    fillFlashDrives(currentDriveSerial());
    updateNavigation();
}

void NewEngineWizard::on_cbFlashDrive_currentIndexChanged(int)
{
    applyFlashDriveChoice();
    updateNavigation();
}

void NewEngineWizard::updateFileTreeRoot()
{
    const QString path = ui->leSource->text();
    // Cut to the page's width: set whole, a long path made the wizard wider
    // than the screen, its buttons beyond the edge.
    ElidedLabel::setPath(ui->lbRootPath, path);
    SelectableTreeView *tree = ui->tvFilesAndFolders;
    // A folder that did not exist when the tree was rooted has no rows yet;
    // once it exists the tree is rooted afresh to show them.
    const bool showsFolder = !tree->rootPath().isEmpty() && tree->rootPath() == QDir::cleanPath(path) &&
                             tree->rootIndex().isValid();
    if (!showsFolder)
        tree->setRoot(path);
    updateTreeEnabled();
}

// The tree can only be used on an existing folder, and only while the
// fine-grained selection is switched on.
void NewEngineWizard::updateTreeEnabled()
{
    const QString root = ui->tvFilesAndFolders->rootPath();
    ui->tvFilesAndFolders->setEnabled(ui->cbExcludeFilesAndFolders->isChecked() && !root.isEmpty() &&
                                      QFileInfo(root).isDir());
}

void NewEngineWizard::on_leName_textChanged(const QString &text)
{
    entry.name = text;
    if (followsJobName(currentSourceKind())) {
        ui->leSource->setText(defaultSourcePath(currentSourceKind(), text));
        updateFileTreeRoot();
    }
    // The code follows the name on every page, so the QR code is current
    // whenever the peer page is shown.
    updateInvitationCode();
    updateNavigation();
}

void NewEngineWizard::on_leSource_textChanged(const QString &text)
{
    entry.sourcePath = text;
    updateNavigation();
}

void NewEngineWizard::on_leSource_editingFinished()
{
    updateFileTreeRoot();
}

void NewEngineWizard::on_leDestination_textChanged(const QString &text)
{
    setDestinationPath(pageOf(DestinationKind::LocalFolder), text);
    updateNavigation();
}

void NewEngineWizard::on_leFlashDrive_textChanged(const QString &text)
{
    setDestinationPath(pageOf(DestinationKind::FlashDrive), text);
    setDestinationOption(pageOf(DestinationKind::FlashDrive), DestinationOption::DriveSerial,
                         currentDriveSerial());
    updateNavigation();
}

void NewEngineWizard::on_leVaultPath_textChanged(const QString &vaultPath)
{
    setDestinationPath(pageOf(DestinationKind::Vault), vaultPath);
    updateNavigation();
}

void NewEngineWizard::on_leCloudDestinationPath_textChanged(const QString &cloudDestPath)
{
    setDestinationPath(pageOf(DestinationKind::Dropbox), cloudDestPath);
    updateNavigation();
}

void NewEngineWizard::on_leBroker_textChanged(const QString &text)
{
    setDestinationOption(pageOf(DestinationKind::NetworkPeer), DestinationOption::Broker, text);
    updateNavigation();
    updateInvitationCode();
}

void NewEngineWizard::on_leId_textChanged(const QString &text)
{
    setDestinationOption(pageOf(DestinationKind::NetworkPeer), DestinationOption::GroupId, text);
    updateNavigation();
    updateInvitationCode();
}

void NewEngineWizard::on_leKey_textChanged(const QString &text)
{
    setDestinationOption(pageOf(DestinationKind::NetworkPeer), DestinationOption::GroupKey, text);
    updateNavigation();
    updateInvitationCode();
}

void NewEngineWizard::on_leServername_textChanged(const QString &smbServer)
{
    setDestinationOption(2, DestinationOption::ServerName, smbServer);
    updateNavigation();
}

void NewEngineWizard::on_leSharename_textChanged(const QString &smbShare)
{
    setDestinationOption(2, DestinationOption::ShareName, smbShare);
    updateNavigation();
}

void NewEngineWizard::on_leUsername_textChanged(const QString &smbUser)
{
    setDestinationOption(2, DestinationOption::UserName, smbUser);
    updateNavigation();
}

void NewEngineWizard::on_lePassword_textChanged(const QString &smbPassword)
{
    setDestinationOption(2, DestinationOption::Password, smbPassword);
    updateNavigation();
}

void NewEngineWizard::on_leVaultPassword_textChanged(const QString &vaultPassword)
{
    setDestinationOption(5, DestinationOption::Password, vaultPassword);
    showVaultPasswordHint(ui->leVaultPassword, vaultPassword);
    updateNavigation();
}

void NewEngineWizard::on_cbAllowChangesBackToSource_stateChanged(int state)
{
    entry.allowChangesBackToSource = state == Qt::Checked;
    ui->cbKeepVersionsOnSource->setEnabled(state == Qt::Checked);
    ui->sbSourceVersions->setEnabled(state == Qt::Checked);
    ui->lbVersionsOnSource->setEnabled(state == Qt::Checked);
}

// One field behind four boxes: the page the user saw last must never show
// another choice than the one the job carries.
void NewEngineWizard::setAllowDeletions(bool allow)
{
    entry.allowDeletionsOnDestination = allow;
    for (QCheckBox *box : {ui->cbAllowDeletionsOnDestination, ui->cbAllowDeletionsOnDestination_SMB,
                           ui->cbAllowDeletionsOnDestination_2, ui->cbAllowDeletionsOnDestination_3}) {
        const QSignalBlocker blocker(box);
        box->setChecked(allow);
    }
}

void NewEngineWizard::on_cbAllowDeletionsOnDestination_stateChanged(int state)
{
    setAllowDeletions(state == Qt::Checked);
}

void NewEngineWizard::on_cbAllowDeletionsOnDestination_SMB_stateChanged(int state)
{
    setAllowDeletions(state == Qt::Checked);
}

void NewEngineWizard::on_cbAllowDeletionsOnDestination_2_stateChanged(int state)
{
    setAllowDeletions(state == Qt::Checked);
}

void NewEngineWizard::on_cbAllowDeletionsOnDestination_3_stateChanged(int state)
{
    setAllowDeletions(state == Qt::Checked);
}

void NewEngineWizard::on_cbKeepVersionsOnSource_stateChanged(int state)
{
    entry.keepVersionsOnSource = state == Qt::Checked;
}

// The local and the flash-drive page each have their own controls for the
// destination's versions.
void NewEngineWizard::setKeepDestinationVersions(bool keep)
{
    entry.keepVersionsOnDestination = keep;
    for (QCheckBox *box : {ui->cbKeepVersionsOnDestination, ui->cbKeepVersionsOnDestination_2}) {
        const QSignalBlocker blocker(box);
        box->setChecked(keep);
    }
}

void NewEngineWizard::setDestinationVersions(int count)
{
    entry.destinationVersions = count;
    for (QSpinBox *box : {ui->sbDestinationVersions, ui->sbDestinationVersions_2}) {
        const QSignalBlocker blocker(box);
        box->setValue(count);
    }
}

void NewEngineWizard::on_cbKeepVersionsOnDestination_stateChanged(int state)
{
    setKeepDestinationVersions(state == Qt::Checked);
}

void NewEngineWizard::on_cbKeepVersionsOnDestination_2_stateChanged(int state)
{
    setKeepDestinationVersions(state == Qt::Checked);
}

void NewEngineWizard::on_sbSourceVersions_valueChanged(int value)
{
    entry.sourceVersions = value;
}

void NewEngineWizard::on_sbDestinationVersions_valueChanged(int value)
{
    setDestinationVersions(value);
}

void NewEngineWizard::on_sbDestinationVersions_2_valueChanged(int value)
{
    setDestinationVersions(value);
}

void NewEngineWizard::on_cbExcludePaterns_stateChanged(int state)
{
    entry.excludePatterns = state == Qt::Checked;
    ui->leExcludePatherns->setEnabled(state == Qt::Checked);
}

void NewEngineWizard::on_cbExcludeFilesAndFolders_stateChanged(int state)
{
    entry.excludeFilesAndFolders = state == Qt::Checked;
    updateTreeEnabled();
}
