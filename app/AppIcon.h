// The application's icon: every form's window icon and the notification-area icon.
#pragma once

#include <QIcon>

namespace brimlet {

QIcon BrimletIcon();

}  // namespace brimlet
