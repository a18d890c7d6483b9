// Writes a small data file that uses every saved type and rule of the schema,
// as the first entry of the fuzzer's corpus.
#include <QString>

#include <cstdio>

#include "core/Data.h"
#include "fuzz/FuzzSchema.h"

int main(int argc, char** argv)
{
    // Exactly one argument, the output path, is accepted; anything else prints usage and exits
    // with 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <file>\n", argv[0]);
        return 2;
    }
    // The schema is declared before any setting or item is made, and the same defaults go in that
    // the data-file fuzzer writes before each load.
    DataSaver* saver = BuildFuzzSchema();
    WriteFuzzDefaults();
    SetSetting("username", Value("alice"));
    SetSetting("log_room_chat", Value("no"));
    // One group carries a flag and a priority of 3, and two users join it through in_user_list
    // items linked to both.
    ItemPtr group = d.GetType("user_list_group")->GetItem(Value("friends"));
    group.NewItem("accept_uploads");
    group += d.GetType("group_download_priority")->GetItem(Value(3));
    for (const char* name : {"bob", "carol"}) {
        ItemPtr user = d.GetType("user")->GetItem(Value(name));
        ItemPtr listed = d.GetType("in_user_list")->NewItem();
        user += listed;
        listed += group;
    }
    // Ignored users, notes, autojoined rooms and enabled wishes each add one more saved type to
    // the seed.
    ItemPtr dave = d.GetType("user")->GetItem(Value("dave"));
    dave.NewItem("is_ignored");
    dave += d.GetType("user_note")->GetItem(Value("noisy"));
    ItemPtr room = d.GetType("room")->GetItem(Value("lounge"));
    room.NewItem("room_autojoin");
    ItemPtr wish = d.GetType("wish_list_item")->GetItem(Value("rare song"));
    wish.NewItem("wish_list_item_enabled");
    // Exits with 0 only when Save succeeds.
    const bool ok = saver->Save(QString::fromLocal8Bit(argv[1]));
    return ok ? 0 : 1;
}
