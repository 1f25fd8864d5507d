import QtQuick
import QtQuick.Controls
import Tarnfly

// Stands in for a page's content when its controller loaded nothing.
Item {
    objectName: "customEmptyWidget"
    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    Column {
        id: column
        anchors.centerIn: parent
        spacing: Units.h(10)

        EmptyImage {
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Label {
            objectName: "customEmptyText"
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("No data found")
            color: AppTheme.accent
            font.pixelSize: Units.sp(14)
        }
    }
}
