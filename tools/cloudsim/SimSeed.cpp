/*
 * Turns the seed's JSON text into a TSimSeed, or throws std::runtime_error. Text that fails to
 * parse reports the parser's message, and the structural errors raised in the second try are
 * prefixed with "bad seed: ". All lists are read before any task, so every task's list_id can be
 * checked against the full set of lists. Ids must be unique among lists and among tasks;
 * duplicates are found by a linear scan over the elements already read.
 */
#include "SimSeed.h"

#include "SimSupport.h"

namespace kelvora {

using namespace sim;

TSimSeed ParseSeed(std::string_view Json) {
    TJson doc;
    try {
        doc = TJson::parse(Json);
    } catch (const TJson::exception& e) {
        throw std::runtime_error(std::string("the seed is no valid JSON: ") + e.what());
    }
    if (!doc.is_object())
        throw std::runtime_error("the seed must be a JSON object");
    TSimSeed seed;
    try {
        seed.ClientID = TextMember(doc, "client_id", true);
        seed.ClientSecret = TextMember(doc, "client_secret", true);
        for (const auto& code : ArrayMember(doc, "codes")) {
            if (!code.is_string())
                throw std::runtime_error("\"codes\" must hold strings");
            seed.Codes.push_back(code.get<std::string>());
        }
        for (const auto& item : ArrayMember(doc, "lists")) {
            if (!item.is_object())
                throw std::runtime_error("every element of \"lists\" must be an object");
            TSimList list;
            list.ID = RequiredInt(item, "id");
            list.Title = TextMember(item, "title", true);
            // A missing revision counts as 1, for tasks as for lists.
            list.Revision = IntMember<std::runtime_error>(item, "revision").value_or(1);
            for (const auto& other : seed.Lists)
                if (other.ID == list.ID)
                    throw std::runtime_error("list id " + std::to_string(list.ID) + " appears twice");
            seed.Lists.push_back(list);
        }
        for (const auto& item : ArrayMember(doc, "tasks")) {
            if (!item.is_object())
                throw std::runtime_error("every element of \"tasks\" must be an object");
            TSimTask task;
            task.ID = RequiredInt(item, "id");
            task.CreatedAt = TextMember(item, "created_at", false);
            // An absent created_at and an empty one both get this fixed timestamp.
            if (task.CreatedAt.empty())
                task.CreatedAt = "2016-11-08T15:00:46.000Z";
            task.Title = TextMember(item, "title", true);
            task.ListID = RequiredInt(item, "list_id");
            task.Starred = BoolMember<std::runtime_error>(item, "starred").value_or(false);
            task.Completed = BoolMember<std::runtime_error>(item, "completed").value_or(false);
            task.Revision = IntMember<std::runtime_error>(item, "revision").value_or(1);
            for (const auto& other : seed.Tasks)
                if (other.ID == task.ID)
                    throw std::runtime_error("task id " + std::to_string(task.ID) + " appears twice");
            // Lists may appear in any order relative to the tasks that use them, since every list
            // is already in seed.Lists by now.
            if (std::none_of(seed.Lists.begin(), seed.Lists.end(),
                             [&](const TSimList& L) { return L.ID == task.ListID; }))
                throw std::runtime_error("task " + std::to_string(task.ID) + " names the unknown list " +
                                         std::to_string(task.ListID));
            seed.Tasks.push_back(task);
        }
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("bad seed: ") + e.what());
    }
    return seed;
}

} // namespace kelvora
