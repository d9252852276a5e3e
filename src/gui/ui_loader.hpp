// Loads our Qt Designer forms ("qt_resources/*.ui") at run time. Widget classes of our own
// that forms use are registered here by class name, so the loader builds them.
#pragma once

#include <functional>
#include <stdexcept>

#include <QString>
#include <QWidget>

namespace corvane::gui {

// The folder of installed GUI resources: forms in "qt_resources", images in "images".
QString resources_dir();
QString form_path(const QString& form_name);
QString image_path(const QString& image_name);

using WidgetFactory = std::function<QWidget*(QWidget* parent)>;

// Makes forms build `class_name` with `factory`. Call before loading a form that uses it.
void register_widget_class(const QString& class_name, WidgetFactory factory);

class FormLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds the form `form_name` ("mainwindow.ui") as a child of `parent`; its texts are
// translated in the context "@default". Throws FormLoadError when the file is missing or broken.
QWidget* load_form(const QString& form_name, QWidget* parent = nullptr);

// Loads a form into `container`: the form's top-level widget fills it.
QWidget* load_form_into(const QString& form_name, QWidget* container);

// The descendant of `root` with this object name; throws FormLoadError when there is none.
template <typename T = QWidget>
T* find_child(const QObject* root, const QString& object_name) {
  T* child = root->findChild<T*>(object_name);
  if (!child)
    throw FormLoadError("The form has no " + std::string(T::staticMetaObject.className()) + " named " +
                        object_name.toStdString());
  return child;
}

}  // namespace corvane::gui
