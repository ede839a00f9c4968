// ASN.1 objects and their containers.
#include <memory>

#include "tavasn.h"

// Keeps ordered lists of ASN.1 object pointers, where the ownership chosen at construction decides
// whether the destructor deletes them.
TAVASNObject::~TAVASNObject() = default;

TAVASNObjectContainer::TAVASNObjectContainer(TAVOwnership ownership) : m_ownership(ownership) {}

TAVASNObjectContainer::~TAVASNObjectContainer() {
    if (m_ownership == TAV_OWNING) {
        for (TAVASNObject* object : m_objects) {
            delete object;
        }
    }
}

void TAVASNObjectContainer::push_back(TAVASNObject* object) {
    if (m_ownership == TAV_OWNING) {
        // Growing the vector can throw; the guard then deletes the object, and it lets go only
        // once the pointer is stored.
        std::unique_ptr<TAVASNObject> owned(object);
        m_objects.push_back(object);
        owned.release();
    } else {
        m_objects.push_back(object);
    }
}

TAVASNCertificateContainer::~TAVASNCertificateContainer() = default;

TAVASNCRLContainer::~TAVASNCRLContainer() = default;
