import QtQuick
import Tarnfly

// Stands in for a page's content while its controller loads.
Item {
    objectName: "customLoadingWidget"

    Spinner {
        objectName: "customLoadingSpinner"
        anchors.centerIn: parent
        width: Units.sp(36)
        height: width
    }
}
