#pragma once

#include <QString>
#include <QStringList>

// A sentence for the user with values filled in (a path, a number, an address): the
// English template, "%1" and on, is its key in the translation table, so the same
// sentence goes to the log in English and to the screen in the user's language.
struct Sentence {
    QString key;
    QStringList values;

    bool isEmpty() const { return key.isEmpty(); }
    // The template with its values, in English.
    QString english() const { return fill(key); }
    // The template in the language of the installed translator, with its values.
    QString translated() const;

private:
    QString fill(QString text) const;
};
