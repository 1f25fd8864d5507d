import QtQuick
import Tarnfly

// The main window's root view: what replaces the welcome screen once the start checks
// are through. It lives until the process ends.
Item {
    id: app
    objectName: "mainApp"

    MainPage {
        anchors.fill: parent
    }
}
