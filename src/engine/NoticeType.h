#pragma once
// The types of the notices an engine shows in its job page's notice area,
// carried as the int of SyncEngine::userrequest (and of the sides' notice
// signal, which the engine passes on).

namespace NoticeType {
enum Value : int
{
    Clear = 0,
    Message = 1,
    CopyingToDestination = 3, // the text names the file being copied to the destination
    CopyingToSource = 4       // the text names the file being copied to the source
};
}
