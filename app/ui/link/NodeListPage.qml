import QtQuick
import Tarnfly

// Stands in for the node list until its screen lands: the panel's place on the link page.
Rectangle {
    objectName: "nodeListPage"
    anchors.fill: parent
    color: "white"

    CustomLoadingWidget {
        anchors.fill: parent
    }
}
